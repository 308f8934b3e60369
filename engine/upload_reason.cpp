/*
 * Builds the text of a failed S3 upload: its cause is the store's reply when there is one,
 * otherwise the exception's own words.
 */
#include "engine/upload_reason.h"

std::string upload_failure_cause(const UploadFailure& failure) {
  const std::string reply = s3_reply_reason(failure.reply);
  return reply.empty() ? failure.what() : reply;
}

std::string upload_failure_text(const std::string& cause) {
  // An empty cause skips cleaning and the ": " part, giving "S3 upload failed. Ensure the path
  // starts with /vsis3/ and AWS credentials are valid."
  std::string scrubbed = cause.empty() ? cause : clean_gdal_message(cause);
  // The advice's own full stop ends a cause that has one.
  if (!scrubbed.empty() && scrubbed.back() == '.') scrubbed.pop_back();
  return "S3 upload failed" + (scrubbed.empty() ? std::string() : ": " + scrubbed) +
         ". Ensure the path starts with /vsis3/ and AWS credentials are valid.";
}
