#pragma once
// One object written to an S3 location with the system's own signed requests
// (remote/sigv4.h): CreateMultipartUpload, UploadPart for each part, then
// CompleteMultipartUpload. Until the completion is sent nothing is visible at
// the key (an object already there stays as it was); an upload that does not
// complete is abandoned with AbortMultipartUpload. No setting of the
// environment can turn an abandoned upload into an object: the completion is
// only ever sent by complete().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "remote/s3_location.h"

// A request the store refused or the transport could not complete. what():
// libcurl's words for a failed transfer ("too slow" past the time limits),
// else "HTTP " + the status; `reply` holds the store's reply (an S3 error
// document names the cause). Neither is scrubbed of credentials: the
// caller's message helper does that.
struct UploadFailure : std::runtime_error {
  UploadFailure(const std::string& what, long status_code, std::string reply_body)
      : std::runtime_error(what), status(status_code), reply(std::move(reply_body)) {}
  long status = 0;  // 0 when no reply came
  std::string reply;
};

// Every part but the last holds this many bytes, more when the object would
// otherwise need more than the store's 10000 parts (always a whole MiB, at
// least the store's 5 MiB).
size_t upload_part_bytes(uint64_t object_bytes);

// The XML body of CompleteMultipartUpload for parts 1 .. etags.size().
std::string complete_upload_body(const std::vector<std::string>& etags);

class MultipartUpload {
 public:
  // Sends CreateMultipartUpload. `between_steps` runs at least every 100 ms
  // while a request of an upload part (or of this one) is under way, never
  // during complete(); what it throws stops the request and leaves the call
  // (the upload is then abandoned when this is destroyed). Throws
  // UploadFailure.
  MultipartUpload(const S3Location& location, std::function<void()> between_steps);
  // Abandons an upload that was not completed; never throws.
  ~MultipartUpload();
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;

  // Sends the next part. Throws UploadFailure or what `between_steps` throws.
  void upload_part(const uint8_t* data, size_t size);
  // Sends CompleteMultipartUpload; from then on nothing interrupts the call.
  // Throws UploadFailure when the store did not complete the object (the
  // upload is abandoned).
  void complete();

  struct State;

 private:
  std::unique_ptr<State> state_;
};
