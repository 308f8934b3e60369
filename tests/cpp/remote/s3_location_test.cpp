// Remote paths to bucket, key, region, endpoint and credentials.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "remote/s3_location.h"

namespace {

// Everything the location is resolved from; HOME and USERPROFILE too, so no
// shared AWS file of the machine is read unless a test names one.
const char* const kVariables[] = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",    "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION",
    "AWS_REGION",        "AWS_ENDPOINT_URL",         "AWS_S3_ENDPOINT",   "SSL_CERT_FILE",
    "CURL_CA_BUNDLE",    "AWS_HTTPS",                "AWS_NO_SIGN_REQUEST", "AWS_PROFILE",
    "AWS_DEFAULT_PROFILE", "AWS_CONFIG_FILE", "CPL_AWS_CREDENTIALS_FILE", "HOME", "USERPROFILE"};

// Sets exactly the given variables for one test and restores the rest after.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using Env = std::map<std::string, std::string>;

struct PathCase {
  const char* path;
  const char* bucket;
  const char* key;
};

class ParsePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ParsePath, SplitsBucketAndKey) {
  ScopedEnvironment env(Env{});
  const S3Location loc = parse_s3_location(GetParam().path);
  EXPECT_EQ(loc.bucket, GetParam().bucket);
  EXPECT_EQ(loc.key, GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ParsePath,
    ::testing::Values(PathCase{"/vsis3/my-bucket/tiles/a.tif", "my-bucket", "tiles/a.tif"},
                      PathCase{"s3://my-bucket/tiles/a.tif", "my-bucket", "tiles/a.tif"},
                      PathCase{"my-bucket/tiles/a.tif", "my-bucket", "tiles/a.tif"},
                      PathCase{"s3://my-bucket", "my-bucket", "my-bucket"},
                      PathCase{"s3://my-bucket/", "my-bucket", ""},
                      PathCase{"/vsis3_streaming/my-bucket/tiles/a.tif", "my-bucket",
                               "tiles/a.tif"},
                      PathCase{"x/vsis3/b/k", "x", "vsis3/b/k"}, PathCase{"", "", ""}));

TEST(S3Location, RegionEndpointAndCredentialsComeFromTheEnvironment) {
  {
    ScopedEnvironment env(Env{{"AWS_SECRET_ACCESS_KEY", "s"}});
    const S3Location loc = parse_s3_location("s3://b/k");
    EXPECT_EQ(loc.region, "us-east-1");
    EXPECT_EQ(loc.endpoint, "s3.us-east-1.amazonaws.com");
    EXPECT_FALSE(loc.custom_endpoint);
    EXPECT_TRUE(loc.anonymous);  // a secret without a key id signs nothing
    EXPECT_EQ(loc.ca_file, "");
  }
  {
    ScopedEnvironment env(Env{{"AWS_DEFAULT_REGION", "eu-west-3"}, {"AWS_ACCESS_KEY_ID", ""}});
    const S3Location loc = parse_s3_location("s3://b/k");
    EXPECT_EQ(loc.endpoint, "s3.eu-west-3.amazonaws.com");
    EXPECT_TRUE(loc.anonymous);
  }
  {
    ScopedEnvironment env(Env{{"AWS_DEFAULT_REGION", "eu-west-3"},
                           {"AWS_ENDPOINT_URL", "127.0.0.1:9000"},
                           {"AWS_ACCESS_KEY_ID", "id"},
                           {"AWS_SECRET_ACCESS_KEY", "secret"},
                           {"AWS_SESSION_TOKEN", "token"},
                           {"SSL_CERT_FILE", "/etc/ca.pem"}});
    const S3Location loc = parse_s3_location("s3://b/k");
    EXPECT_EQ(loc.endpoint, "127.0.0.1:9000");
    EXPECT_TRUE(loc.custom_endpoint);
    EXPECT_FALSE(loc.anonymous);
    EXPECT_EQ(loc.region, "eu-west-3");
    EXPECT_EQ(loc.access_key_id, "id");
    EXPECT_TRUE(loc.secret_access_key == "secret" && loc.session_token == "token");
    EXPECT_EQ(loc.ca_file, "/etc/ca.pem");
  }
  {
    // An empty region is no region, as GDAL takes it.
    ScopedEnvironment env(Env{{"AWS_DEFAULT_REGION", ""}, {"SSL_CERT_FILE", ""}});
    const S3Location loc = parse_s3_location("s3://b/k");
    EXPECT_EQ(loc.region, "us-east-1");
    EXPECT_EQ(loc.ca_file, "");
  }
}

// What GDAL's /vsis3/ would read too, resolved the same way for both halves.
struct StoreCase {
  const char* name;
  const char* path;
  Env env;
  std::string endpoint, region, ca_file;
  bool https, path_style;
};

class StoreSettings : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreSettings, FollowGdalsPrecedence) {
  const StoreCase& c = GetParam();
  ScopedEnvironment env(c.env);
  const S3Location loc = parse_s3_location(c.path);
  EXPECT_EQ(loc.endpoint, c.endpoint);
  EXPECT_EQ(loc.region, c.region);
  EXPECT_EQ(loc.ca_file, c.ca_file);
  EXPECT_EQ(loc.https, c.https);
  EXPECT_EQ(loc.path_style, c.path_style);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StoreSettings,
    ::testing::Values(
        StoreCase{"defaults", "s3://bucket/k", Env{}, "s3.us-east-1.amazonaws.com", "us-east-1",
                  "", true, false},
        StoreCase{"s3_endpoint_alone", "s3://bucket/k", Env{{"AWS_S3_ENDPOINT", "store:9000"}},
                  "store:9000", "us-east-1", "", true, true},
        StoreCase{"endpoint_url_first", "s3://bucket/k",
                  Env{{"AWS_ENDPOINT_URL", "a:1"}, {"AWS_S3_ENDPOINT", "b:2"}}, "a:1",
                  "us-east-1", "", true, true},
        StoreCase{"aws_region_alone", "s3://bucket/k", Env{{"AWS_REGION", "eu-north-1"}},
                  "s3.eu-north-1.amazonaws.com", "eu-north-1", "", true, false},
        StoreCase{"default_region_first", "s3://bucket/k",
                  Env{{"AWS_DEFAULT_REGION", "ap-east-1"}, {"AWS_REGION", "eu-north-1"}},
                  "s3.ap-east-1.amazonaws.com", "ap-east-1", "", true, false},
        StoreCase{"empty_default_region_is_absent", "s3://bucket/k",
                  Env{{"AWS_DEFAULT_REGION", ""}, {"AWS_REGION", "eu-north-1"}},
                  "s3.eu-north-1.amazonaws.com", "eu-north-1", "", true, false},
        StoreCase{"curl_ca_bundle_first", "s3://bucket/k",
                  Env{{"CURL_CA_BUNDLE", "/a.pem"}, {"SSL_CERT_FILE", "/b.pem"}},
                  "s3.us-east-1.amazonaws.com", "us-east-1", "/a.pem", true, false},
        StoreCase{"plain_http", "s3://bucket/k", Env{{"AWS_HTTPS", "NO"}},
                  "s3.us-east-1.amazonaws.com", "us-east-1", "", false, false},
        StoreCase{"https_any_other_text", "s3://bucket/k", Env{{"AWS_HTTPS", "maybe"}},
                  "s3.us-east-1.amazonaws.com", "us-east-1", "", true, false},
        // A dotted bucket as a host name would not match the wildcard certificate.
        StoreCase{"dotted_bucket", "s3://my.data.bucket/k", Env{}, "s3.us-east-1.amazonaws.com",
                  "us-east-1", "", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An INI file of the test's own in a fresh directory.
std::string write_aws_file(const std::string& name, const std::string& text) {
  static const std::string dir = [] {
    std::string d = "/tmp/gv_aws_XXXXXX";
    return std::string(mkdtemp(d.data()));
  }();
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

TEST(S3Location, CredentialsComeFromTheEnvironmentThenTheProfile) {
  const std::string credentials = write_aws_file(
      "credentials",
      "[default]\naws_access_key_id = default-id\naws_secret_access_key = default-secret\n"
      "[work]\naws_access_key_id=work-id\naws_secret_access_key=work-secret\n"
      "aws_session_token = work-token\n");
  const std::string config = write_aws_file(
      "config", "[default]\nregion = eu-west-1\n[profile work]\nregion = sa-east-1\n");
  const Env files{{"CPL_AWS_CREDENTIALS_FILE", credentials}, {"AWS_CONFIG_FILE", config}};
  {
    ScopedEnvironment env(files);
    const S3Location loc = parse_s3_location("s3://bucket/k");
    EXPECT_EQ(loc.access_key_id, "default-id");
    EXPECT_EQ(loc.secret_access_key, "default-secret");
    EXPECT_EQ(loc.region, "eu-west-1");
    EXPECT_FALSE(loc.anonymous);
  }
  {
    Env e = files;
    e["AWS_PROFILE"] = "work";
    ScopedEnvironment env(e);
    const S3Location loc = parse_s3_location("s3://bucket/k");
    EXPECT_EQ(loc.access_key_id, "work-id");
    EXPECT_EQ(loc.session_token, "work-token");
    EXPECT_EQ(loc.region, "sa-east-1");
  }
  {
    Env e = files;  // the environment's keys win, the profile's region still counts
    e["AWS_ACCESS_KEY_ID"] = "env-id";
    e["AWS_SECRET_ACCESS_KEY"] = "env-secret";
    ScopedEnvironment env(e);
    const S3Location loc = parse_s3_location("s3://bucket/k");
    EXPECT_EQ(loc.access_key_id, "env-id");
    EXPECT_EQ(loc.secret_access_key, "env-secret");
    EXPECT_EQ(loc.session_token, "");
    EXPECT_EQ(loc.region, "eu-west-1");
  }
  {
    Env e = files;
    e["AWS_NO_SIGN_REQUEST"] = "YES";
    ScopedEnvironment env(e);
    const S3Location loc = parse_s3_location("s3://bucket/k");
    EXPECT_TRUE(loc.anonymous);
    EXPECT_EQ(loc.secret_access_key, "");
  }
  {
    Env e = files;
    e["AWS_PROFILE"] = "absent";
    ScopedEnvironment env(e);
    EXPECT_TRUE(parse_s3_location("s3://bucket/k").anonymous);
  }
}

struct CheckCase {
  const char* path;
  std::map<std::string, std::string> env;
  const char* message;  // "" when accepted
};

class CheckLocation : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckLocation, RefusesNamesThatWouldAddressAnotherHost) {
  const CheckCase& c = GetParam();
  ScopedEnvironment env(c.env);
  const S3Location loc = parse_s3_location(c.path);
  std::string message;
  try {
    check_s3_location(loc);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CheckLocation,
    ::testing::Values(
        CheckCase{"s3://my-bucket.v2/k", Env{}, ""},
        CheckCase{"s3://abc/k", Env{{"AWS_DEFAULT_REGION", "ap-southeast-2"}}, ""},
        CheckCase{"s3://x@evil.example#/k", Env{},
                  "Invalid S3 bucket name: 'x@evil.example#'"},
        CheckCase{"s3://ab/k", Env{}, "Invalid S3 bucket name: 'ab'"},
        CheckCase{"s3://My-Bucket/k", Env{}, "Invalid S3 bucket name: 'My-Bucket'"},
        CheckCase{"s3://-bucket/k", Env{}, "Invalid S3 bucket name: '-bucket'"},
        CheckCase{"s3://bucket./k", Env{}, "Invalid S3 bucket name: 'bucket.'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_DEFAULT_REGION", "evil.example#"}},
                  "Invalid AWS region: 'evil.example#'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_DEFAULT_REGION", ""}}, ""},
        CheckCase{"s3://bucket/k", Env{{"AWS_S3_ENDPOINT", "user@store"}},
                  "Invalid AWS_S3_ENDPOINT (host[:port], no scheme): 'user@store'"},
        // The two halves of a read would not agree on these keys.
        CheckCase{"s3://bucket/dir/../k.tif", Env{},
                  "Invalid S3 object key (\".\" or \"..\" segment): 'dir/../k.tif'"},
        CheckCase{"s3://bucket/./k.tif", Env{},
                  "Invalid S3 object key (\".\" or \"..\" segment): './k.tif'"},
        CheckCase{"s3://bucket/a/..", Env{},
                  "Invalid S3 object key (\".\" or \"..\" segment): 'a/..'"},
        CheckCase{"s3://bucket/a..b/.c/d.", Env{}, ""},
        // Values that reach a request header.
        CheckCase{"s3://bucket/k",
                  Env{{"AWS_ENDPOINT_URL", "store:9000"}, {"AWS_DEFAULT_REGION", "r\r\nX-Evil: 1"}},
                  "Invalid AWS region: line break in the value"},
        CheckCase{"s3://bucket/k",
                  Env{{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SESSION_TOKEN", "token\nX-Evil: 1"}},
                  "Invalid AWS session token: line break in the value"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ACCESS_KEY_ID", "id\r"}},
                  "Invalid AWS access key id: line break in the value"},
        // With an endpoint of its own the region only enters the signature.
        CheckCase{"s3://bucket/k",
                  Env{{"AWS_DEFAULT_REGION", "Local Zone"}, {"AWS_ENDPOINT_URL", "store:9000"}},
                  ""},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "[::1]:9000"}}, ""},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "minio.internal"}}, ""},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "https://store:9000"}},
                  "Invalid AWS_ENDPOINT_URL (host[:port], no scheme): 'https://store:9000'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "store:9000/path"}},
                  "Invalid AWS_ENDPOINT_URL (host[:port], no scheme): 'store:9000/path'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "user@store"}},
                  "Invalid AWS_ENDPOINT_URL (host[:port], no scheme): 'user@store'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "store:99999"}},
                  "Invalid AWS_ENDPOINT_URL (host[:port], no scheme): 'store:99999'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", ""}},
                  "Invalid AWS_ENDPOINT_URL (host[:port], no scheme): ''"}));

}  // namespace
