// Remote paths to bucket, key, region, endpoint and credentials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "remote/s3_location.h"

namespace {

const char* const kVariables[] = {"AWS_ACCESS_KEY_ID",  "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                  "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL",      "SSL_CERT_FILE"};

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
    ScopedEnvironment env(Env{{"AWS_DEFAULT_REGION", ""}, {"SSL_CERT_FILE", ""}});
    const S3Location loc = parse_s3_location("s3://b/k");
    EXPECT_EQ(loc.region, "");
    EXPECT_EQ(loc.ca_file, "");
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
        CheckCase{"s3://bucket/k", Env{{"AWS_DEFAULT_REGION", ""}}, "Invalid AWS region: ''"},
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
