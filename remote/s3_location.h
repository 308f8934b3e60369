#pragma once
// Where a remote source lives and whom to sign its reads as, taken from the
// path, the process environment and the shared AWS files at the moment of the
// call. The same record configures the native reader and GDAL's /vsis3/, so
// both halves of a read address one store.
#include <string>
#include <vector>

struct S3Location {
  std::string bucket;
  std::string key;  // without a leading "/"
  std::string region;
  std::string endpoint;  // host[:port], never a URL with a scheme
  std::string endpoint_variable;  // the variable the endpoint came from, or ""
  std::string endpoint_setting;   // that variable's value as given
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string ca_file;           // CURL_CA_BUNDLE, else SSL_CERT_FILE, when not empty
  bool custom_endpoint = false;  // AWS_ENDPOINT_URL or AWS_S3_ENDPOINT was set
  bool https = true;             // AWS_HTTPS
  bool path_style = false;       // bucket in the path: custom endpoints, dotted buckets
  bool anonymous = true;         // no access key id
  std::string missing_profile;   // a profile named by AWS_PROFILE that neither file has
};

// Whether GDAL would read `path` through its S3 file systems:
// "s3://", "/vsis3/" or "/vsis3_streaming/".
bool is_s3_path(const std::string& path);

// Every S3 path that GDAL may read on the way to `text`: `text` itself when
// it is one, and from each "/vsis3/" or "/vsis3_streaming/" inside it (after
// /vsizip/, /vsigzip/, /vsisubfile/..., GTIFF_DIR:n:, in VRT text) to its end.
std::vector<std::string> s3_paths_within(const std::string& text);

// Splits "/vsis3/bucket/key", "/vsis3_streaming/bucket/key", "s3://bucket/key"
// or "bucket/key" and resolves the store:
// - endpoint: AWS_ENDPOINT_URL ([http://|https://]host[:port], the scheme
//   deciding TLS as the AWS tools take it), else AWS_S3_ENDPOINT
//   (host[:port]), else the public regional endpoint;
// - region: AWS_DEFAULT_REGION, else AWS_REGION (an empty value counts as
//   unset), else the profile's region, else "us-east-1";
// - credentials: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY and
//   AWS_SESSION_TOKEN when the key id is not empty; else none when
//   AWS_NO_SIGN_REQUEST is true; else the profile (AWS_PROFILE, else
//   AWS_DEFAULT_PROFILE, else "default") of the shared credentials file
//   (CPL_AWS_CREDENTIALS_FILE, else ~/.aws/credentials) and config file
//   (AWS_CONFIG_FILE, else ~/.aws/config), the credentials file first;
// - TLS: AWS_HTTPS (default on) unless AWS_ENDPOINT_URL has a scheme, the CA
//   file as above.
// Never fails: see check_s3_location for what may reach a host or a header.
S3Location parse_s3_location(const std::string& path);

// The bucket and key of "/vsis3/bucket/key", "/vsis3_streaming/bucket/key",
// "s3://bucket/key" or "bucket/key" (a bucket alone is its own key).
void split_s3_path(const std::string& path, std::string& bucket, std::string& key);

// Whether the native reader puts the bucket in the path rather than in the
// host: for a store of its own (one host) and for a dotted bucket (which would
// not match the service's wildcard certificate).
bool needs_path_style(const S3Location& location);

// Refuses a location whose names would address another host or object than
// the one meant, or whose settings would break a request header. Throws
// "Invalid S3 bucket name: '...'", "Invalid AWS region: '...'",
// "Invalid AWS_ENDPOINT_URL ([http[s]://]host[:port]): '...'",
// "Invalid AWS_S3_ENDPOINT (host[:port], no scheme): '...'",
// "AWS profile not found: '...'",
// "Invalid S3 object key (\".\" or \"..\" segment): '...'" or
// "Invalid AWS region: line break in the value" (also "AWS access key id",
// "AWS session token").
void check_s3_location(const S3Location& location);
