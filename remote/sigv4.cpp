/*
 * Builds AWS Signature Version 4 requests for one S3 object. Percent encoding and the canonical
 * query feed sign_s3_request, which chooses host and URI, assembles the canonical request, hashes
 * it into the string to sign, derives the signing key through a chain of HMACs over date, region
 * and service, and emits the URL and header lines. Anonymous locations stop before any of this and
 * get a bare path-style URL.
 */
#include "remote/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Every byte outside the unreserved set (and "/" when `keep_slash`) as %XX,
// uppercase hex.
std::string percent_encoded(const std::string& text, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c >> 4 selects the high nibble and c & 15 the low one, so a space (0x20) becomes "%20".
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query)
    encoded.emplace_back(percent_encoded(name, false), percent_encoded(value, false));
  // Pairs are sorted after encoding, by encoded name and then by value, because the canonical
  // query orders the encoded forms.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

}  // namespace

std::string hex_lower(const unsigned char* digest) {
  static const char kDigits[] = "0123456789abcdef";
  // The digest must point to at least 32 bytes; the output is always 64 characters.
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  // The length comes from HMAC itself, which is 32 for SHA-256.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(const void* data, size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), size, digest);
  return hex_lower(digest);
}

std::string encode_s3_key(const std::string& key) { return percent_encoded(key, true); }

namespace {

// The hash of an empty body, which every read's signature carries.
const std::string& empty_payload_hash() {
  // A function-local static, computed on the first call and reused by every later one.
  static const std::string hash = sha256_hex("", 0);
  return hash;
}

}  // namespace

SignedRequest sign_s3_request(const S3Location& loc, const S3Request& request, std::time_t now) {
  SignedRequest signed_request;
  const std::string key = encode_s3_key(loc.key);
  const std::string scheme = loc.https ? "https://" : "http://";
  const std::string query = canonical_query(request.query);
  const std::string query_suffix = query.empty() ? std::string() : "?" + query;
  // Only url is set: no date, headers or signature, and path style whatever path_style says.
  if (loc.anonymous) {
    signed_request.url = scheme + loc.endpoint + "/" + loc.bucket + "/" + key + query_suffix;
    return signed_request;
  }
  std::tm utc{};
  // gmtime_r uses UTC, so the signed date does not depend on the local time zone.
  gmtime_r(&now, &utc);
  char date[16], amz_date[32];
  std::strftime(date, sizeof date, "%Y%m%d", &utc);
  // Yields the date as eight digits, and the timestamp as date, "T", HHMMSS and "Z"; both must
  // describe the same second.
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &utc);

  // Path style on the endpoint, or through the bucket's virtual host on it.
  std::string host, uri;
  if (loc.path_style || loc.custom_endpoint) {
    host = loc.endpoint;
    uri = "/" + loc.bucket + "/" + key;
  } else {
    // Bucket "data", endpoint "s3.us-east-1.amazonaws.com" and key "a b" give host
    // "data.s3.us-east-1.amazonaws.com" and uri "/a%20b".
    host = loc.bucket + "." + loc.endpoint;
    uri = "/" + key;
  }
  const std::string payload_hash =
      request.payload_hash.empty() ? empty_payload_hash() : request.payload_hash;
  const bool has_token = !loc.session_token.empty();
  // Canonical headers are lowercase and in alphabetical order, and x-amz-security-token sorts
  // last, so appending it keeps the order. signed_headers must list the same names in the same
  // order.
  std::string canonical_headers =
      "host:" + host + "\nx-amz-content-sha256:" + payload_hash + "\nx-amz-date:" + amz_date;
  std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
  if (has_token) {
    canonical_headers += "\nx-amz-security-token:" + loc.session_token;
    signed_headers += ";x-amz-security-token";
  }
  // canonical_headers has no final newline, so "\n\n" both ends the last header and adds the blank
  // line that separates it from the signed-header list.
  signed_request.canonical_request = request.method + "\n" + uri + "\n" + query + "\n" +
                                     canonical_headers + "\n\n" + signed_headers + "\n" +
                                     payload_hash;
  const std::string scope = std::string(date) + "/" + loc.region + "/s3/aws4_request";
  const std::string& canonical = signed_request.canonical_request;
  signed_request.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope +
                                  "\n" + sha256_hex(canonical.data(), canonical.size());
  // Each key is the HMAC of the next scope part under the previous key: date, region, "s3", then
  // "aws4_request". The scope string above must use the same date and region.
  const std::string k1 = hmac_sha256("AWS4" + loc.secret_access_key, date);
  const std::string k2 = hmac_sha256(k1, loc.region);
  const std::string k3 = hmac_sha256(k2, "s3");
  const std::string k4 = hmac_sha256(k3, "aws4_request");
  const std::string mac = hmac_sha256(k4, signed_request.string_to_sign);
  // mac is 32 bytes, which is exactly what hex_lower reads.
  signed_request.signature = hex_lower(reinterpret_cast<const unsigned char*>(mac.data()));

  signed_request.url = scheme + host + uri + query_suffix;
  std::vector<std::string>& headers = signed_request.headers;
  headers.push_back("Authorization: AWS4-HMAC-SHA256 Credential=" + loc.access_key_id + "/" +
                    scope + ",SignedHeaders=" + signed_headers +
                    ",Signature=" + signed_request.signature);
  headers.push_back("x-amz-content-sha256: " + payload_hash);
  headers.push_back("x-amz-date: " + std::string(amz_date));
  if (has_token) headers.push_back("x-amz-security-token: " + loc.session_token);
  // libcurl would drop a default port from Host; the signature covers it as set.
  if (loc.custom_endpoint) headers.push_back("Host: " + host);
  return signed_request;
}
