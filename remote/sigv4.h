#pragma once
// AWS Signature Version 4 for requests to an S3 location: the one signer of
// the native reader's ranged GETs and of the uploader's requests.
#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "remote/s3_location.h"

// What one request to the location's object is.
struct S3Request {
  std::string method = "GET";
  // Query parameters, unencoded; they are encoded, sorted by name, sent and
  // signed as the standard's canonical query string.
  std::vector<std::pair<std::string, std::string>> query;
  // hex_lower of the SHA-256 of the body; "" for an empty body.
  std::string payload_hash;
};

// What a request sends: its URL and its headers. For a signed location also
// the canonical request and the string to sign, so the signing can be
// checked against a reference.
struct SignedRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

// The request at time `now` (UTC seconds). An anonymous location gets the
// path-style URL on its endpoint and no headers; a signed one is addressed
// path style on a custom endpoint or for a dotted bucket, else through the
// bucket's virtual host, and carries Authorization, x-amz-content-sha256,
// x-amz-date, the session token when there is one, and Host on a custom
// endpoint (libcurl would drop a default port from it).
SignedRequest sign_s3_request(const S3Location& location, const S3Request& request,
                              std::time_t now);

// The key with every byte outside A-Z a-z 0-9 - . _ ~ / as %XX (uppercase hex),
// for the URL and the canonical URI alike.
std::string encode_s3_key(const std::string& key);

// The 64 lowercase hexadecimal digits of a 32-byte digest.
std::string hex_lower(const unsigned char* digest);

// The 32 raw bytes of HMAC-SHA-256(key, data).
std::string hmac_sha256(const std::string& key, const std::string& data);

// hex_lower of the SHA-256 of `size` bytes at `data`.
std::string sha256_hex(const void* data, size_t size);
