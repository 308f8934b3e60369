#pragma once
// GDAL's own words for a failure, for the end of the system's messages.
#include <cpl_error.h>

#include <string>

#include "pipeline/remote_store.h"

// GDAL's last error message on this thread as ": " + message, or "" when
// there is none; for appending to "Cannot open: " + path, "Read failed: " +
// path and the like. Where the operating system refused, GDAL's message
// carries its text (such as "Too many open files"). Call CPLErrorReset()
// before the GDAL call whose failure it explains. An S3 reply in it is cut
// down to its code and message (clean_gdal_message).
inline std::string gdal_reason() {
  const char* message = CPLGetLastErrorMsg();
  if (!message || !*message) return "";
  return std::string(": ") + clean_gdal_message(message);
}

// `message` (GDAL's) as the end of a text that has just named `path`:
// ": " + message, with the path left out where GDAL names it again, so that
// it is said once. GDAL starts many messages with the path ("p: No such file
// or directory", "p, band 1: IReadBlock failed ...") and quotes it in others
// ("`p' not recognized as a supported file format."). An "s3://" path is
// also recognised in the "/vsis3/" form GDAL opened. "" for an empty message.
std::string reason_after_path(const std::string& message, const std::string& path);

// gdal_reason() for a text that has just named `path`.
inline std::string gdal_reason(const std::string& path) {
  const char* message = CPLGetLastErrorMsg();
  if (!message || !*message) return "";
  return reason_after_path(clean_gdal_message(message), path);
}
