#include "remote/s3_location.h"

#include <cstdlib>
#include <stdexcept>

namespace {

// Reads a variable; an empty value counts as set.
bool read_env(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  if (!value) return false;
  out = value;
  return true;
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_valid_bucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  if (!is_lower_alnum(b.front()) || !is_lower_alnum(b.back())) return false;
  for (char c : b)
    if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
  return true;
}

bool is_valid_region(const std::string& r) {
  if (r.empty() || r.size() > 63) return false;
  for (char c : r)
    if (!is_lower_alnum(c) && c != '-') return false;
  return true;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// host[:port] with host letters, digits, "." and "-", or an [IPv6] literal.
bool is_valid_endpoint(const std::string& e) {
  size_t host_end = 0;
  if (!e.empty() && e.front() == '[') {
    host_end = e.find(']');
    if (host_end == std::string::npos || host_end < 2) return false;
    for (size_t i = 1; i < host_end; ++i) {
      const char c = e[i];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    ++host_end;
  } else {
    while (host_end < e.size() && is_host_char(e[host_end])) ++host_end;
    if (host_end == 0) return false;
  }
  if (host_end == e.size()) return true;
  if (e[host_end] != ':') return false;
  const std::string port = e.substr(host_end + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoi(port) <= 65535;
}

}  // namespace

S3Location parse_s3_location(const std::string& path) {
  S3Location loc;
  std::string rest = path;
  if (rest.rfind("/vsis3/", 0) == 0)
    rest = rest.substr(7);
  else if (rest.rfind("s3://", 0) == 0)
    rest = rest.substr(5);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    loc.bucket = rest;
    loc.key = rest;
  } else {
    loc.bucket = rest.substr(0, slash);
    loc.key = rest.substr(slash + 1);
  }
  read_env("AWS_ACCESS_KEY_ID", loc.access_key_id);
  read_env("AWS_SECRET_ACCESS_KEY", loc.secret_access_key);
  read_env("AWS_SESSION_TOKEN", loc.session_token);
  if (!read_env("AWS_DEFAULT_REGION", loc.region)) loc.region = "us-east-1";
  loc.custom_endpoint = read_env("AWS_ENDPOINT_URL", loc.endpoint);
  if (!loc.custom_endpoint) loc.endpoint = "s3." + loc.region + ".amazonaws.com";
  // libcurl does not read SSL_CERT_FILE itself; GDAL does, so both trust the same CAs.
  read_env("SSL_CERT_FILE", loc.ca_file);
  loc.anonymous = loc.access_key_id.empty();
  return loc;
}

void check_s3_location(const S3Location& location) {
  if (!is_valid_bucket(location.bucket))
    throw std::runtime_error("Invalid S3 bucket name: '" + location.bucket + "'");
  if (location.custom_endpoint) {
    if (!is_valid_endpoint(location.endpoint))
      throw std::runtime_error("Invalid AWS_ENDPOINT_URL (host[:port], no scheme): '" +
                               location.endpoint + "'");
  } else if (!is_valid_region(location.region)) {
    throw std::runtime_error("Invalid AWS region: '" + location.region + "'");
  }
}
