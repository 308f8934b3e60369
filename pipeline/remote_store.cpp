#include "pipeline/remote_store.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>

#include <cmath>
#include <cstring>

#include "remote/fetch_ranges.h"

namespace {

thread_local RemoteStoreScope* innermost = nullptr;

// GDAL's own requests of a run are a few MiB at most; their total time limit
// allows that much at the native reader's slowest accepted rate.
constexpr double kGdalRequestBytes = 4.0 * 1024 * 1024;

void CPL_STDCALL keep_store_message(CPLErr error_class, CPLErrorNum, const char* message) {
  static_cast<RemoteStoreScope*>(CPLGetErrorHandlerUserData())->keep(error_class, message);
}

std::string trimmed(std::string text) {
  const size_t end = text.find_last_not_of(" \r\n\t");
  text.erase(end == std::string::npos ? 0 : end + 1);
  const size_t begin = text.find_first_not_of(" \r\n\t");
  return begin == std::string::npos ? std::string() : text.substr(begin);
}

void erase_all(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
}

}  // namespace

void check_remote_path(const std::string& path) {
  if (is_s3_path(path)) (void)call_s3_location(path);
}

S3Location call_s3_location(const std::string& path) {
  S3Location location = parse_s3_location(path);
  if (const RemoteStoreScope* s = innermost) {
    if (s->active() && s->location().bucket == location.bucket) {
      const std::string key = location.key;
      location = s->location();
      location.key = key;
    }
  }
  check_s3_location(location);
  return location;
}

std::vector<std::pair<std::string, std::string>> gdal_store_options(const S3Location& loc) {
  std::vector<std::pair<std::string, std::string>> options = {
      {"AWS_S3_ENDPOINT", loc.endpoint},
      {"AWS_HTTPS", loc.https ? "YES" : "NO"},
      {"AWS_VIRTUAL_HOSTING", loc.path_style ? "FALSE" : "TRUE"},
      {"AWS_REGION", loc.region},
      {"AWS_DEFAULT_REGION", loc.region},
      {"AWS_NO_SIGN_REQUEST", loc.anonymous ? "YES" : "NO"},
      {"AWS_ACCESS_KEY_ID", loc.access_key_id},
      {"AWS_SECRET_ACCESS_KEY", loc.secret_access_key},
      {"AWS_SESSION_TOKEN", loc.session_token},
      // Never the instance metadata service: the store is the one resolved.
      {"CPL_AWS_AUTODETECT_EC2", "NO"},
  };
  if (!loc.ca_file.empty()) {
    options.emplace_back("GDAL_CURL_CA_BUNDLE", loc.ca_file);
    options.emplace_back("CURL_CA_BUNDLE", loc.ca_file);
  }
  const FetchLimits limits = fetch_limits();
  const long low_speed_time = std::lround(std::ceil(limits.window_seconds));
  const long low_speed_limit =
      std::lround(std::ceil(double(limits.window_bytes) / std::max(1.0, limits.window_seconds)));
  const long timeout =
      std::lround(std::ceil(limits.base_seconds + kGdalRequestBytes / limits.bytes_per_second));
  options.emplace_back("GDAL_HTTP_LOW_SPEED_TIME", std::to_string(std::max(1L, low_speed_time)));
  options.emplace_back("GDAL_HTTP_LOW_SPEED_LIMIT", std::to_string(std::max(1L, low_speed_limit)));
  options.emplace_back("GDAL_HTTP_TIMEOUT", std::to_string(std::max(1L, timeout)));
  return options;
}

RemoteStoreScope::RemoteStoreScope(const std::string& path) {
  if (!is_s3_path(path)) return;
  location_ = call_s3_location(path);
  active_ = true;
  for (const auto& [name, value] : gdal_store_options(location_)) {
    const char* old = CPLGetThreadLocalConfigOption(name.c_str(), nullptr);
    if (old)
      saved_.emplace_back(name, old);
    else
      unset_.push_back(name);
    CPLSetThreadLocalConfigOption(name.c_str(), value.c_str());
  }
  CPLPushErrorHandlerEx(keep_store_message, this);
  outer_ = innermost;
  innermost = this;
}

RemoteStoreScope::~RemoteStoreScope() {
  if (!active_) return;
  innermost = outer_;
  CPLPopErrorHandler();
  for (const auto& [name, value] : saved_) CPLSetThreadLocalConfigOption(name.c_str(), value.c_str());
  for (const std::string& name : unset_) CPLSetThreadLocalConfigOption(name.c_str(), nullptr);
}

void RemoteStoreScope::keep(int error_class, const char* message) {
  // Warnings and debug texts (request headers among them) are dropped.
  if (!message || error_class < CE_Failure) return;
  const size_t xml = std::string(message).find('<');
  if (xml != std::string::npos && reply_reason_.empty())
    reply_reason_ = s3_reply_reason(message + xml);
  if (first_failure_.empty()) first_failure_ = clean_gdal_message(message);
}

std::string RemoteStoreScope::reason_suffix() const {
  std::string reason = reply_reason_.empty() ? first_failure_ : reply_reason_;
  if (reason.empty()) {
    const char* last = CPLGetLastErrorMsg();
    if (last && *last) reason = clean_gdal_message(last);
  }
  return reason.empty() ? std::string() : ": " + reason;
}

std::string s3_reply_reason(const std::string& reply) {
  const size_t start = reply.find('<');
  if (start == std::string::npos) return "";
  // A reply that is not XML says nothing; the parser's complaint stays here.
  CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
  CPLErrorStateBackuper state;
  CPLXMLTreeCloser tree(CPLParseXMLString(reply.c_str() + start));
  if (!tree) return "";
  const CPLXMLNode* error = CPLGetXMLNode(tree.get(), "=Error");
  if (!error) return "";
  const std::string code = CPLGetXMLValue(error, "Code", "");
  const std::string message = CPLGetXMLValue(error, "Message", "");
  if (code.empty()) return message;
  return message.empty() ? code : code + ": " + message;
}

std::string clean_gdal_message(const std::string& message) {
  std::string text = message;
  const size_t xml = text.find('<');
  if (xml != std::string::npos) {
    // Only the reply's code and message survive; the rest of a reply
    // (strings to sign, canonical requests, key ids) never does.
    const std::string reply = s3_reply_reason(text.substr(xml));
    text = trimmed(text.substr(0, xml));
    if (!reply.empty()) text = text.empty() ? reply : text + " " + reply;
  }
  if (const RemoteStoreScope* s = innermost) {
    erase_all(text, s->location().secret_access_key);
    erase_all(text, s->location().session_token);
    erase_all(text, s->location().access_key_id);
  }
  return trimmed(text);
}
