#pragma once
// Why an upload through GDAL's virtual file systems failed, in words a user
// can act on and without anything secret: GDAL 3.6 reports an S3 reply only
// in its debug output and a transport error only in libcurl's verbose text,
// so both are switched on for the upload and caught here.
#include <string>

#include "pipeline/remote_store.h"  // s3_reply_reason

// While it lives, GDAL's messages on this thread are kept here instead of
// reaching any other handler, with the S3 replies and libcurl's connection
// messages among them.
class UploadErrors {
 public:
  UploadErrors();
  ~UploadErrors();
  UploadErrors(const UploadErrors&) = delete;
  UploadErrors& operator=(const UploadErrors&) = delete;

  // The cause of the failure: the S3 error reply, else the transport error,
  // else GDAL's own message; "" when there is none.
  std::string reason() const;

  // For GDAL's error handler only.
  void keep(int error_class, const char* message);

 private:
  std::string saved_debug_;
  std::string saved_verbose_;
  bool had_debug_ = false;
  bool had_verbose_ = false;
  std::string reply_reason_;
  std::string transport_error_;
  std::string failure_;
};
