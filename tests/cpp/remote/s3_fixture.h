#pragma once
// The TLS storage server of tests/fixtures/s3_tls_server.py, started once per
// test process on first use and stopped when the process's tests end, and a
// helper that runs a Python script with the project's interpreter.
#include <string>
#include <vector>

#include "remote/s3_location.h"

struct S3Fixture {
  std::string endpoint;  // 127.0.0.1:port
  std::string ca;        // CA file that signed the server's certificate
  std::string bucket;
  std::string access_key, secret_key;
  std::string session_access_key, session_secret_key, session_token;
  std::string misbehaving_endpoint;  // TLS peer that answers wrongly on purpose
  std::string silent_endpoint;       // accepts connections, never answers
  std::string plain_http_endpoint;   // answers in plain HTTP, TLS handshakes too
};

// Starts the server on the first call; fails the test when it cannot start.
const S3Fixture& s3_fixture();

// The fixture's object `key`, signed as its user.
S3Location fixture_location(const std::string& key);

// Byte i of the fixture's pattern object `key`.
inline unsigned char pattern_byte(const std::string& key, size_t i) {
  return static_cast<unsigned char>((i * 7 + key.size()) % 256);
}

// Runs `script` (a file of tests/fixtures) with `input` on its standard input;
// returns its standard output.
std::string run_fixture_script(const std::string& script, const std::string& input);

// The string value of `name` in a flat JSON object line.
std::string json_field(const std::string& json, const std::string& name);

// `text` as a JSON string, quotes included.
std::string json_string(const std::string& text);

// botocore's canonical request and signature of each case of `input`, a JSON
// list for tests/fixtures/botocore_sign.py; fewer when it did not answer.
struct ReferenceSignature {
  std::string canonical_request;
  std::string signature;
};
std::vector<ReferenceSignature> botocore_signatures(const std::string& input);
