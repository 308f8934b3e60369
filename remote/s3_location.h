#pragma once
// Where a remote source lives and whom to sign its reads as, taken from the
// path and the process environment at the moment of the call.
#include <string>

struct S3Location {
  std::string bucket;
  std::string key;  // without a leading "/"
  std::string region;
  std::string endpoint;  // host[:port], never a URL with a scheme
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string ca_file;           // SSL_CERT_FILE when set and not empty
  bool custom_endpoint = false;  // AWS_ENDPOINT_URL was set
  bool anonymous = true;         // no access key id
};

// Splits "/vsis3/bucket/key", "s3://bucket/key" or "bucket/key" and reads
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
// AWS_DEFAULT_REGION (default "us-east-1"), AWS_ENDPOINT_URL and SSL_CERT_FILE.
// Never fails: see check_s3_location for the names that may become a host.
S3Location parse_s3_location(const std::string& path);

// The bucket and the region become part of a host name, and the endpoint is
// one: refuses values that would address another host than the one meant.
// Throws "Invalid S3 bucket name: '...'", "Invalid AWS region: '...'" or
// "Invalid AWS_ENDPOINT_URL (host[:port], no scheme): '...'".
void check_s3_location(const S3Location& location);
