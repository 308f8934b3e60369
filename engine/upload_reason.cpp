#include "engine/upload_reason.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi_error.h>

#include <cstring>

namespace {

const char* const kDebug = "CPL_DEBUG";
const char* const kCurlVerbose = "CPL_CURL_VERBOSE";

// libcurl's own texts for a request that got no reply.
const char* const kTransportMarkers[] = {"Failed to connect", "Could not resolve",
                                         "Couldn't resolve", "timed out", "Empty reply",
                                         "Recv failure", "Send failure", "SSL", "certificate"};

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::string trimmed(std::string text) {
  const size_t end = text.find_last_not_of(" \r\n\t");
  text.erase(end == std::string::npos ? 0 : end + 1);
  const size_t begin = text.find_first_not_of(" \t");
  return begin == std::string::npos ? std::string() : text.substr(begin);
}

void CPL_STDCALL keep_upload_error(CPLErr error_class, CPLErrorNum, const char* message) {
  static_cast<UploadErrors*>(CPLGetErrorHandlerUserData())->keep(error_class, message);
}

void remember_option(const char* key, std::string& saved, bool& had) {
  const char* value = CPLGetThreadLocalConfigOption(key, nullptr);
  had = value != nullptr;
  if (had) saved = value;
}

}  // namespace

UploadErrors::UploadErrors() {
  remember_option(kDebug, saved_debug_, had_debug_);
  remember_option(kCurlVerbose, saved_verbose_, had_verbose_);
  CPLSetThreadLocalConfigOption(kDebug, "ON");
  CPLSetThreadLocalConfigOption(kCurlVerbose, "YES");
  CPLPushErrorHandlerEx(keep_upload_error, this);
  CPLErrorReset();
  VSIErrorReset();
}

UploadErrors::~UploadErrors() {
  CPLPopErrorHandler();
  CPLSetThreadLocalConfigOption(kDebug, had_debug_ ? saved_debug_.c_str() : nullptr);
  CPLSetThreadLocalConfigOption(kCurlVerbose, had_verbose_ ? saved_verbose_.c_str() : nullptr);
}

void UploadErrors::keep(int error_class, const char* message) {
  if (!message) return;
  if (error_class == CE_Debug) {
    if (starts_with(message, "S3: ")) {
      const std::string reason = s3_reply_reason(message + 4);
      if (!reason.empty()) reply_reason_ = reason;
    } else if (starts_with(message, "CURL_INFO_TEXT: ")) {
      for (const char* marker : kTransportMarkers)
        if (std::strstr(message, marker)) {
          transport_error_ = trimmed(message + std::strlen("CURL_INFO_TEXT: "));
          break;
        }
    }
    // Every other debug text (request headers with their signatures among
    // them) is dropped.
    return;
  }
  if (error_class >= CE_Failure) failure_ = trimmed(message);
}

std::string UploadErrors::reason() const {
  if (!reply_reason_.empty()) return reply_reason_;
  if (!transport_error_.empty()) return transport_error_;
  const char* vsi = VSIGetLastErrorMsg();
  if (vsi && *vsi) return trimmed(vsi);
  return failure_;
}
