#pragma once
// The GDAL half of a call on a remote source: the store resolved once
// (remote/s3_location.h) is handed to GDAL as thread-local config options, and
// GDAL's messages are kept for the call's own exception instead of reaching
// standard error. The process environment is never changed.
#include <string>
#include <utility>
#include <vector>

#include "remote/s3_location.h"

// Refuses an S3 path (s3://, /vsis3/, /vsis3_streaming/) whose location or
// settings check_s3_location refuses, before GDAL or libcurl sees it. Any
// other path passes.
void check_remote_path(const std::string& path);

// For an S3 path, while it lives on a thread: GDAL's S3 and HTTP settings of
// that thread are the resolved store's (and the run's time limits), and GDAL's
// messages are kept here. A scope inside another one of the same bucket on
// the same thread keeps the outer one's settings, so one call resolves its
// store once. For any other path it does nothing. Throws check_remote_path's
// refusals.
class RemoteStoreScope {
 public:
  explicit RemoteStoreScope(const std::string& path);
  ~RemoteStoreScope();
  RemoteStoreScope(const RemoteStoreScope&) = delete;
  RemoteStoreScope& operator=(const RemoteStoreScope&) = delete;

  bool active() const { return active_; }
  const S3Location& location() const { return location_; }
  // ": " + why GDAL failed (an S3 reply as "Code: Message", else the first
  // failure kept here, else GDAL's last message on this thread), or "".
  std::string reason_suffix() const;

  // For GDAL's error handler only.
  void keep(int error_class, const char* message);

 private:
  bool active_ = false;
  S3Location location_;
  RemoteStoreScope* outer_ = nullptr;
  std::vector<std::pair<std::string, std::string>> saved_;  // previous values
  std::vector<std::string> unset_;                          // options that had none
  std::string reply_reason_;
  std::string first_failure_;
};

// The location of `path` for the current call: that of the innermost scope
// on this thread when it is for the same bucket, else resolved anew (checked).
S3Location call_s3_location(const std::string& path);

// The config options that make GDAL's /vsis3/ address `location` as the
// native reader does.
std::vector<std::pair<std::string, std::string>> gdal_store_options(const S3Location& location);

// "Code: Message" of an S3 error reply (<Error><Code>, <Error><Message>), or
// "" when the text holds no such reply.
std::string s3_reply_reason(const std::string& reply);

// A GDAL message fit for an exception: an S3 reply in it is cut down to its
// code and message, and the current call's key id, secret and token are
// removed.
std::string clean_gdal_message(const std::string& message);
