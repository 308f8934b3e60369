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
