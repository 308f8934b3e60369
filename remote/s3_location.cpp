/*
 * Turns an S3 path and the process environment into one S3Location record, and vets that record
 * before it is used. parse_s3_location splits the bucket and key, takes credentials, region,
 * endpoint, TLS and CA file from environment variables, and reads the shared AWS config and
 * credentials files through read_profile when the environment does not settle them. It never
 * throws; callers then pass the record to check_s3_location, which throws on the first name or
 * value that could reach another host, object or header. is_s3_path and s3_paths_within only
 * detect S3 paths in a string and read no settings.
 */
#include "remote/s3_location.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// Reads a variable; an empty value counts as set.
bool read_env(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  if (!value) return false;
  out = value;
  return true;
}

// A variable's value, "" when unset.
std::string env_or_empty(const char* name) {
  // read_env's result is ignored because an unset variable and an empty one both leave "".
  std::string value;
  read_env(name, value);
  return value;
}

// GDAL's reading of a yes/no setting: only NO, FALSE, OFF and 0 are false.
bool env_flag(const char* name, bool absent) {
  const char* value = std::getenv(name);
  if (!value) return absent;
  std::string v = value;
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // After uppercasing, "off" and "False" read as false, while "yes", "2" and an empty value read
  // as true.
  return !(v == "NO" || v == "FALSE" || v == "OFF" || v == "0");
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_valid_bucket(const std::string& b) {
  // A bucket has 3 to 63 characters, and its first and last are lowercase letters or digits:
  // "my.bucket" passes, while "My-bucket", "-ab" and "ab" fail.
  if (b.size() < 3 || b.size() > 63) return false;
  if (!is_lower_alnum(b.front()) || !is_lower_alnum(b.back())) return false;
  for (char c : b)
    if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
  return true;
}

bool is_valid_region(const std::string& r) {
  // Only lowercase letters, digits and "-" may appear, so a region cannot bring "/", "." or "@"
  // into the host "s3.<region>.amazonaws.com".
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
  // For "[::1]:9000" the "]" is found at index 4 and "::1" passes the hex, ":" and "." test. "[]"
  // fails because host_end is then 1.
  if (!e.empty() && e.front() == '[') {
    host_end = e.find(']');
    if (host_end == std::string::npos || host_end < 2) return false;
    for (size_t i = 1; i < host_end; ++i) {
      const char c = e[i];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    // Moves host_end past the "]", to 5 in the example, where the optional ":port" starts.
    ++host_end;
  } else {
    while (host_end < e.size() && is_host_char(e[host_end])) ++host_end;
    // An empty string, or one starting with ":" or "/", has no host characters and is refused.
    if (host_end == 0) return false;
  }
  if (host_end == e.size()) return true;
  if (e[host_end] != ':') return false;
  const std::string port = e.substr(host_end + 1);
  // Allowing at most five digits keeps std::stoi from overflowing. "65536" passes the digit test
  // and fails only the comparison below.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoi(port) <= 65535;
}

bool has_dot_segment(const std::string& key) {
  size_t begin = 0;
  for (;;) {
    const size_t end = key.find('/', begin);
    // When no "/" is left, substr with npos takes the rest of the key. An empty key gives a single
    // empty segment and returns false; "a/../b" yields ".." and returns true.
    const std::string segment = key.substr(begin, end == std::string::npos ? end : end - begin);
    if (segment == "." || segment == "..") return true;
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

bool has_line_break(const std::string& value) {
  return value.find_first_of("\r\n") != std::string::npos;
}

std::string trim(const std::string& s) {
  // Carriage returns are trimmed as well, so lines of a file with CRLF endings compare equal to
  // the section names.
  const size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// The key = value lines of the first section named one of `sections` in an
// INI-style AWS file; nothing when the file or the section is missing.
bool read_profile(const std::string& file, const std::string& section_a,
                  const std::string& section_b, std::string* id, std::string* secret,
                  std::string* token, std::string* region) {
  std::ifstream in(file);
  std::string line;
  bool inside = false, seen = false;
  // An ifstream that fails to open reads no lines, so a missing file returns false.
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // The first header met after the matching section ends the read, so keys from later sections
      // never leak in.
      if (inside) return true;  // the section ended
      // Because seen is checked first, only the first matching header is entered; a repeated
      // section of the same name is skipped.
      inside = !seen && (line == section_a || line == section_b);
      seen = seen || inside;
      continue;
    }
    if (!inside) continue;
    const size_t eq = line.find('=');
    // Lines with no "=" are ignored rather than ending the section.
    if (eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    // A null pointer skips that field. A key that repeats within the section overwrites the
    // earlier value.
    if (name == "aws_access_key_id" && id) *id = value;
    if (name == "aws_secret_access_key" && secret) *secret = value;
    if (name == "aws_session_token" && token) *token = value;
    if (name == "region" && region) *region = value;
  }
  // True as soon as the header was found, even when the section has no keys.
  return seen;
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string home_file(const char* variable, const char* name) {
  std::string path;
  // The explicit variable wins unless it is empty. Otherwise HOME, then USERPROFILE, gives the
  // base; with neither set the result is "", and callers skip the file.
  if (read_env(variable, path) && !path.empty()) return path;
  std::string home = env_or_empty("HOME");
  if (home.empty()) home = env_or_empty("USERPROFILE");
  return home.empty() ? std::string() : home + "/.aws/" + name;
}

}  // namespace

bool is_s3_path(const std::string& path) {
  // rfind at position 0 is a prefix test; a match later in the string does not count.
  return path.rfind("s3://", 0) == 0 || path.rfind("/vsis3/", 0) == 0 ||
         path.rfind("/vsis3_streaming/", 0) == 0;
}

std::vector<std::string> s3_paths_within(const std::string& text) {
  std::vector<std::string> paths;
  if (text.rfind("s3://", 0) == 0) paths.push_back(text);
  // "/vsis3_streaming/" does not contain "/vsis3/", since "_" follows "vsis3", so no occurrence is
  // reported twice. For "/vsizip//vsis3/b/a.zip/x" the single entry is "/vsis3/b/a.zip/x".
  for (const char* prefix : {"/vsis3/", "/vsis3_streaming/"})
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
      paths.push_back(text.substr(at));
  return paths;
}

void split_s3_path(const std::string& path, std::string& bucket, std::string& key) {
  std::string rest = path;
  // The substr offsets 7, 17 and 5 are the lengths of the three prefixes. A path with none of them
  // is split as "bucket/key".
  if (rest.rfind("/vsis3/", 0) == 0)
    rest = rest.substr(7);
  else if (rest.rfind("/vsis3_streaming/", 0) == 0)
    rest = rest.substr(17);
  else if (rest.rfind("s3://", 0) == 0)
    rest = rest.substr(5);
  const size_t slash = rest.find('/');
  // "/vsis3/data" gives bucket "data" and also key "data".
  if (slash == std::string::npos) {
    bucket = rest;
    key = rest;
  } else {
    bucket = rest.substr(0, slash);
    key = rest.substr(slash + 1);
  }
}

S3Location parse_s3_location(const std::string& path) {
  S3Location loc;
  split_s3_path(path, loc.bucket, loc.key);

  std::string profile_region;
  read_env("AWS_ACCESS_KEY_ID", loc.access_key_id);
  // The secret and token are read only alongside a non-empty key id, so a secret set on its own is
  // ignored.
  if (!loc.access_key_id.empty()) {
    read_env("AWS_SECRET_ACCESS_KEY", loc.secret_access_key);
    read_env("AWS_SESSION_TOKEN", loc.session_token);
  }
  const bool unsigned_requests = env_flag("AWS_NO_SIGN_REQUEST", false);
  std::string profile = env_or_empty("AWS_PROFILE");
  if (profile.empty()) profile = env_or_empty("AWS_DEFAULT_PROFILE");
  // Records whether a profile was named before the fallback to "default"; only a named profile can
  // be reported missing.
  const bool named_profile = !profile.empty();
  if (profile.empty()) profile = "default";
  const std::string config = home_file("AWS_CONFIG_FILE", "config");
  // The files supply credentials only when the environment gave no key id and signing is not
  // turned off. The profile's region is read in either case.
  const bool from_files = loc.access_key_id.empty() && !unsigned_requests;
  bool profile_found = false;
  if (!config.empty()) {
    // The config file may hold keys too; the credentials file overrides them.
    profile_found = read_profile(config, "[profile " + profile + "]", "[" + profile + "]",
                                 from_files ? &loc.access_key_id : nullptr,
                                 from_files ? &loc.secret_access_key : nullptr,
                                 from_files ? &loc.session_token : nullptr, &profile_region);
  }
  // The credentials file is read after the config file, so its keys overwrite those taken from
  // config. profile_found becomes true if either file has the section.
  if (from_files) {
    const std::string credentials = home_file("CPL_AWS_CREDENTIALS_FILE", "credentials");
    // In this file the section is named only "[name]", so the same string is passed twice.
    if (!credentials.empty())
      profile_found |= read_profile(credentials, "[" + profile + "]", "[" + profile + "]",
                                    &loc.access_key_id, &loc.secret_access_key,
                                    &loc.session_token, nullptr);
    // The default profile may be absent (anonymous reads); a named one not.
    if (named_profile && !profile_found) loc.missing_profile = profile;
  }
  // Clearing the key id makes the block below clear the secret and token too, so an anonymous
  // record carries no credential.
  if (unsigned_requests) loc.access_key_id.clear();
  if (loc.access_key_id.empty()) {
    loc.secret_access_key.clear();
    loc.session_token.clear();
  }

  // With none of the three sources set, for example no region variable and no "region" in the
  // profile, the default "us-east-1" is used.
  loc.region = env_or_empty("AWS_DEFAULT_REGION");
  if (loc.region.empty()) loc.region = env_or_empty("AWS_REGION");
  if (loc.region.empty()) loc.region = profile_region;
  if (loc.region.empty()) loc.region = "us-east-1";

  for (const char* variable : {"AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT"}) {
    // The first variable present wins, even with an empty value. endpoint_setting keeps that raw
    // text for error messages, because endpoint may be stripped below.
    if (read_env(variable, loc.endpoint)) {
      loc.custom_endpoint = true;
      loc.endpoint_variable = variable;
      loc.endpoint_setting = loc.endpoint;
      break;
    }
  }
  // Region "eu-west-1" gives "s3.eu-west-1.amazonaws.com".
  if (!loc.custom_endpoint) loc.endpoint = "s3." + loc.region + ".amazonaws.com";
  loc.https = env_flag("AWS_HTTPS", true);
  // The AWS tools write AWS_ENDPOINT_URL as a URL; its scheme decides TLS.
  if (loc.endpoint_variable == "AWS_ENDPOINT_URL") {
    for (const auto& [scheme, https] : {std::pair<const char*, bool>{"https://", true},
                                        std::pair<const char*, bool>{"http://", false}}) {
      if (starts_with_nocase(loc.endpoint, scheme)) {
        loc.endpoint = loc.endpoint.substr(std::strlen(scheme));
        if (!loc.endpoint.empty() && loc.endpoint.back() == '/') loc.endpoint.pop_back();
        loc.https = https;
        break;
      }
    }
  }
  // A dotted bucket as a host name would not match the service's wildcard
  // certificate; a store of its own is addressed by its one host.
  loc.path_style = needs_path_style(loc);
  // libcurl does not read these itself; GDAL does, in this order.
  read_env("CURL_CA_BUNDLE", loc.ca_file);
  // SSL_CERT_FILE is consulted only when CURL_CA_BUNDLE is unset or empty.
  if (loc.ca_file.empty()) read_env("SSL_CERT_FILE", loc.ca_file);
  // Computed last, from the key id left after the clearing above.
  loc.anonymous = loc.access_key_id.empty();
  return loc;
}

bool needs_path_style(const S3Location& location) {
  // A bucket "logs.example" or any custom endpoint gives true; "logs" on the public endpoint gives
  // false.
  return location.custom_endpoint || location.bucket.find('.') != std::string::npos;
}

void check_s3_location(const S3Location& location) {
  // The checks run in a fixed order: bucket, then endpoint or region, then profile, key and header
  // values. Only the first failure is thrown.
  if (!is_valid_bucket(location.bucket))
    throw std::runtime_error("Invalid S3 bucket name: '" + location.bucket + "'");
  // The region is validated as a host part only when it forms the host; with a custom endpoint it
  // is checked below only for line breaks.
  if (location.custom_endpoint) {
    if (!is_valid_endpoint(location.endpoint)) {
      const bool url = location.endpoint_variable == "AWS_ENDPOINT_URL";
      throw std::runtime_error("Invalid " + location.endpoint_variable +
                               (url ? " ([http[s]://]host[:port]): '" : " (host[:port], no scheme): '") +
                               (location.endpoint_setting.empty() ? location.endpoint
                                                                  : location.endpoint_setting) +
                               "'");
    }
  } else if (!is_valid_region(location.region)) {
    throw std::runtime_error("Invalid AWS region: '" + location.region + "'");
  }
  if (!location.missing_profile.empty())
    throw std::runtime_error("AWS profile not found: '" + location.missing_profile +
                             "' (neither the shared credentials file nor the config file has it)");
  if (has_dot_segment(location.key))
    throw std::runtime_error("Invalid S3 object key (\".\" or \"..\" segment): '" + location.key +
                             "'");
  // These reach request headers; the values themselves stay out of the message.
  const std::pair<const char*, const std::string*> header_values[] = {
      {"AWS region", &location.region},
      {"AWS access key id", &location.access_key_id},
      {"AWS session token", &location.session_token}};
  // A CR or LF in any of these values is enough to throw.
  for (const auto& [name, value] : header_values)
    if (has_line_break(*value))
      throw std::runtime_error(std::string("Invalid ") + name + ": line break in the value");
}
