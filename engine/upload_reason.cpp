#include "engine/upload_reason.h"

std::string upload_failure_cause(const UploadFailure& failure) {
  const std::string reply = s3_reply_reason(failure.reply);
  return reply.empty() ? failure.what() : reply;
}

std::string upload_failure_text(const std::string& cause) {
  const std::string text =
      "S3 upload failed. Ensure the path starts with /vsis3/ and AWS credentials are valid.";
  const std::string scrubbed = cause.empty() ? cause : clean_gdal_message(cause);
  return scrubbed.empty() ? text : text + ": " + scrubbed;
}
