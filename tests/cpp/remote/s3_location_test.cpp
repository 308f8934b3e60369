// Remote paths to bucket, key, region, endpoint and credentials.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_vsi.h>

#include "pipeline/remote_store.h"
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
  // Saves and unsets every variable in kVariables, then sets the given ones, so a test sees only
  // what it names; a variable a test sets must be listed in kVariables to be restored afterwards.
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  // Puts back each saved value, or unsets the variable when it was absent before, so one test's
  // environment does not reach the next.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  // nullopt records a variable that was unset, which differs from one set to the empty string;
  // several cases below treat the two differently.
  std::map<std::string, std::optional<std::string>> saved_;
};

using Env = std::map<std::string, std::string>;

// One expected split; bucket and key are compared as strings with the parsed location.
struct PathCase {
  const char* path;
  const char* bucket;
  const char* key;
};

class ParsePath : public ::testing::TestWithParam<PathCase> {};

// Runs with none of the listed variables set, so the split cannot depend on the machine's
// environment.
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

// Each block has its own ScopedEnvironment, so its variables are restored before the next block
// sets its own.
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
    // An empty key id counts as none, so the location stays anonymous while the region still
    // selects the regional endpoint.
    ScopedEnvironment env(Env{{"AWS_DEFAULT_REGION", "eu-west-3"}, {"AWS_ACCESS_KEY_ID", ""}});
    const S3Location loc = parse_s3_location("s3://b/k");
    EXPECT_EQ(loc.endpoint, "s3.eu-west-3.amazonaws.com");
    EXPECT_TRUE(loc.anonymous);
  }
  {
    // With a custom endpoint the host is taken verbatim and the region is still reported; key id,
    // secret, session token and CA file all come straight from the environment.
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
    // The empty SSL_CERT_FILE likewise leaves no CA file.
    const S3Location loc = parse_s3_location("s3://b/k");
    EXPECT_EQ(loc.region, "us-east-1");
    EXPECT_EQ(loc.ca_file, "");
  }
}

// What GDAL's /vsis3/ would read too, resolved the same way for both halves.
struct StoreCase {
  // name becomes the generated test suffix; path is parsed under env, and the remaining fields are
  // the expected results.
  const char* name;
  const char* path;
  Env env;
  std::string endpoint, region, ca_file;
  bool https, path_style;
};

class StoreSettings : public ::testing::TestWithParam<StoreCase> {};

// Compares the five settings that decide which host is contacted, with what scheme, CA file and
// addressing style.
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

// The cases encode precedence: AWS_ENDPOINT_URL over AWS_S3_ENDPOINT, AWS_DEFAULT_REGION over
// AWS_REGION unless empty, and CURL_CA_BUNDLE over SSL_CERT_FILE. AWS_HTTPS=NO turns TLS off while
// other text such as maybe keeps it. A custom endpoint or a dotted bucket switches to path-style
// addressing.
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
  // The directory is created once, on the first call, and reused, so a later call with the same
  // name overwrites the file; mkdtemp replaces the XXXXXX in d's buffer with a unique suffix.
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
  // The default profile has spaces around '=' and the work profile has none, so both INI spellings
  // are exercised.
  const std::string credentials = write_aws_file(
      "credentials",
      "[default]\naws_access_key_id = default-id\naws_secret_access_key = default-secret\n"
      "[work]\naws_access_key_id=work-id\naws_secret_access_key=work-secret\n"
      "aws_session_token = work-token\n");
  // The config file names the non-default profile with the 'profile ' prefix, while the
  // credentials file uses the bare name.
  const std::string config = write_aws_file(
      "config", "[default]\nregion = eu-west-1\n[profile work]\nregion = sa-east-1\n");
  // Pointing both variables at these files, with HOME and USERPROFILE unset by ScopedEnvironment,
  // keeps the machine's own AWS files out.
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
    // AWS_PROFILE switches both the credentials and the region to the work sections, session token
    // included.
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
    // AWS_NO_SIGN_REQUEST=YES overrides the profile's keys: the location is anonymous and its
    // secret is empty.
    e["AWS_NO_SIGN_REQUEST"] = "YES";
    ScopedEnvironment env(e);
    const S3Location loc = parse_s3_location("s3://bucket/k");
    EXPECT_TRUE(loc.anonymous);
    EXPECT_EQ(loc.secret_access_key, "");
  }
  {
    Env e = files;
    // Parsing alone turns an unknown named profile into an anonymous location; the CheckLocation
    // cases expect check_s3_location to refuse it.
    e["AWS_PROFILE"] = "absent";
    ScopedEnvironment env(e);
    EXPECT_TRUE(parse_s3_location("s3://bucket/k").anonymous);
  }
}

// message is compared exactly with what() of the std::runtime_error that check_s3_location throws.
struct CheckCase {
  const char* path;
  std::map<std::string, std::string> env;
  const char* message;  // "" when accepted
};

class CheckLocation : public ::testing::TestWithParam<CheckCase> {};

// message stays empty when nothing is thrown, so an empty expected message requires acceptance; an
// exception of another type fails the test.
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

// Bucket cases: 'abc' passes while 'ab' is too short, and upper case, a leading hyphen, a trailing
// dot and characters such as @ or # are refused. Only whole . or .. segments of the key are
// refused, so a..b/.c/d. passes. A line break in the region, key id or session token is refused,
// since those values reach request headers. AWS_ENDPOINT_URL may carry an http or https scheme in
// any case and a trailing slash, but no other scheme, user part, path, out-of-range port or empty
// value; AWS_S3_ENDPOINT takes no scheme at all.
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
        // AWS_ENDPOINT_URL as the AWS tools write it, with or without its scheme.
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "https://store:9000"}}, ""},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "HTTP://store:9000/"}}, ""},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "ftp://store:9000"}},
                  "Invalid AWS_ENDPOINT_URL ([http[s]://]host[:port]): 'ftp://store:9000'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "https://x@evil.example:1"}},
                  "Invalid AWS_ENDPOINT_URL ([http[s]://]host[:port]): 'https://x@evil.example:1'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "https://store:9000/path"}},
                  "Invalid AWS_ENDPOINT_URL ([http[s]://]host[:port]): 'https://store:9000/path'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_S3_ENDPOINT", "https://store:9000"}},
                  "Invalid AWS_S3_ENDPOINT (host[:port], no scheme): 'https://store:9000'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "store:9000/path"}},
                  "Invalid AWS_ENDPOINT_URL ([http[s]://]host[:port]): 'store:9000/path'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "user@store"}},
                  "Invalid AWS_ENDPOINT_URL ([http[s]://]host[:port]): 'user@store'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", "store:99999"}},
                  "Invalid AWS_ENDPOINT_URL ([http[s]://]host[:port]): 'store:99999'"},
        CheckCase{"s3://bucket/k", Env{{"AWS_ENDPOINT_URL", ""}},
                  "Invalid AWS_ENDPOINT_URL ([http[s]://]host[:port]): ''"},
        CheckCase{"s3://bucket/k", Env{{"AWS_PROFILE", "nowhere"}, {"HOME", "/nonexistent"}},
                  "AWS profile not found: 'nowhere' (neither the shared credentials file nor "
                  "the config file has it)"},
        // The default profile may be missing: the reads are anonymous.
        CheckCase{"s3://bucket/k", Env{{"HOME", "/nonexistent"}}, ""}));

struct SchemeCase {
  const char* endpoint;
  const char* https;  // AWS_HTTPS, or nullptr
  const char* host;
  // tls is the expected https flag of the parsed location.
  bool tls;
};

class EndpointScheme : public ::testing::TestWithParam<SchemeCase> {};

// The cases show the scheme written in AWS_ENDPOINT_URL decides TLS and beats AWS_HTTPS; without a
// scheme AWS_HTTPS=NO turns TLS off and an unset one keeps it. Every custom endpoint is
// path-style, and the scheme and trailing slash are removed from the host.
TEST_P(EndpointScheme, DecidesTlsAsTheAwsToolsDo) {
  const SchemeCase& c = GetParam();
  Env e{{"AWS_ENDPOINT_URL", c.endpoint}};
  if (c.https) e["AWS_HTTPS"] = c.https;
  ScopedEnvironment env(e);
  const S3Location loc = parse_s3_location("s3://bucket/k");
  EXPECT_EQ(loc.endpoint, c.host);
  EXPECT_EQ(loc.https, c.tls);
  EXPECT_TRUE(loc.path_style);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointScheme,
    ::testing::Values(SchemeCase{"http://127.0.0.1:9000", nullptr, "127.0.0.1:9000", false},
                      SchemeCase{"https://store:9000/", "NO", "store:9000", true},
                      SchemeCase{"http://[::1]:9000", "YES", "[::1]:9000", false},
                      SchemeCase{"store:9000", "NO", "store:9000", false},
                      SchemeCase{"store:9000", nullptr, "store:9000", true}));


// Every S3 path inside a wrapped path or a VRT is checked as a path of its own.
struct WrappedCase {
  const char* name;
  std::string path;
  const char* message;  // "" when accepted
};

class WrappedPath : public ::testing::TestWithParam<WrappedCase> {};

TEST_P(WrappedPath, EveryS3PathInsideIsChecked) {
  // The endpoint is a valid host:port, so only the wrapped source path can make the check fail.
  ScopedEnvironment env(Env{{"AWS_ENDPOINT_URL", "127.0.0.1:1"}, {"AWS_NO_SIGN_REQUEST", "YES"}});
  // A VRT file naming an S3 source, and one naming that VRT in turn.
  const std::string folder = testing::TempDir();
  const std::string vrt = folder + "/wrapped_source.vrt", outer = folder + "/wrapped_outer.vrt";
  const std::string source = GetParam().path;
  // relativeToVRT is 0 for the S3 source so it is used as written, and 1 for the outer file so
  // wrapped_source.vrt resolves in the same folder.
  for (const auto& [file, name, relative] :
       {std::tuple{vrt, source, "0"}, std::tuple{outer, std::string("wrapped_source.vrt"), "1"}}) {
    VSILFILE* f = VSIFOpenL(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string text =
        "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"><VRTRasterBand dataType=\"Byte\" "
        "band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"" + std::string(relative) +
        "\">" + name + "</SourceFilename></SimpleSource></VRTRasterBand></VRTDataset>";
    VSIFWriteL(text.data(), 1, text.size(), f);
    VSIFCloseL(f);
  }
  // The VRT XML itself serves as the path, since GDAL accepts a VRT document in place of a file
  // name.
  const std::string inline_vrt =
      "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"><VRTRasterBand band=\"1\">"
      "<SimpleSource><SourceFilename>" + source + "</SourceFilename></SimpleSource>"
      "</VRTRasterBand></VRTDataset>";
  // Each source is checked four ways: directly, in a VRT file, in a VRT naming that VRT, and as
  // inline XML; all four must give the same message.
  for (const std::string& path : {source, vrt, outer, inline_vrt}) {
    std::string message;
    try {
      check_remote_path(path);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    // Streaming the path names which of the four forms disagreed.
    EXPECT_EQ(message, GetParam().message) << path;
  }
}

// Each wrapper hides an S3 path behind its own prefix: a zip or gzip archive, braces around the
// archive path, a byte range of a subfile, a GTiff directory, or the streaming variant.
// dot_segment shows the key is taken from the inner path, and sound has nothing to refuse.
INSTANTIATE_TEST_SUITE_P(
    Paths, WrappedPath,
    ::testing::Values(
        WrappedCase{"zip", "/vsizip//vsis3/localhost:9#/a.zip/a.tif",
                    "Invalid S3 bucket name: 'localhost:9#'"},
        WrappedCase{"zip_braces", "/vsizip/{/vsis3/x@127.0.0.1:9#/a.zip}/a.tif",
                    "Invalid S3 bucket name: 'x@127.0.0.1:9#'"},
        WrappedCase{"gzip", "/vsigzip//vsis3/127.0.0.1:9/a.tif.gz",
                    "Invalid S3 bucket name: '127.0.0.1:9'"},
        WrappedCase{"subfile", "/vsisubfile/0_1000,/vsis3/localhost:9#/a.tif",
                    "Invalid S3 bucket name: 'localhost:9#'"},
        WrappedCase{"gtiff_dir", "GTIFF_DIR:1:/vsis3/localhost:9#/a.tif",
                    "Invalid S3 bucket name: 'localhost:9#'"},
        WrappedCase{"streaming", "/vsizip//vsis3_streaming/localhost:9#/a.zip/a.tif",
                    "Invalid S3 bucket name: 'localhost:9#'"},
        WrappedCase{"dot_segment", "/vsizip//vsis3/good-bucket/../a.zip/a.tif",
                    "Invalid S3 object key (\".\" or \"..\" segment): '../a.zip/a.tif'"},
        WrappedCase{"sound", "/vsizip//vsis3/good-bucket/a.zip/a.tif", ""}),
    [](const testing::TestParamInfo<WrappedCase>& info) { return info.param.name; });

// The VRT writes part of its S3 prefix as XML character references, so check_remote_path must
// decode them before looking for S3 paths; only the exception type is compared, not its message.
TEST(WrappedPath, AnEscapedS3SourceInAVrtIsCheckedToo) {
  ScopedEnvironment env(Env{{"AWS_ENDPOINT_URL", "127.0.0.1:1"}, {"AWS_NO_SIGN_REQUEST", "YES"}});
  const std::string vrt =
      "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"><VRTRasterBand band=\"1\"><SimpleSource>"
      "<SourceFilename>&#47;vsis3&#x2F;localhost:9#/a.tif</SourceFilename></SimpleSource>"
      "</VRTRasterBand></VRTDataset>";
  EXPECT_THROW(check_remote_path(vrt), std::runtime_error);
}

// Credentials are scrubbed where they can stand, never inside a path or a name.
struct ScrubCase {
  const char* name;
  const char* text;
  const char* scrubbed;
};

class Scrubbing : public ::testing::TestWithParam<ScrubCase> {};

// The scope opens for a /vsis3/ path whose bucket name contains the key id test, so scrubbing must
// leave paths alone while replacing that same text where it stands as a word.
TEST_P(Scrubbing, ReplacesCredentialsOnlyWhereOneCanStand) {
  ScopedEnvironment env(Env{{"AWS_ENDPOINT_URL", "127.0.0.1:1"},
                            {"AWS_ACCESS_KEY_ID", "test"},
                            {"AWS_SECRET_ACCESS_KEY", "wJalr/K7+bPx"},
                            {"AWS_SESSION_TOKEN", "FwoGZXIvYXdz=="}});
  RemoteStoreScope scope("/vsis3/test-data/latest/notes.tif");
  EXPECT_EQ(clean_gdal_message(GetParam().text), GetParam().scrubbed);
}

// An S3 path keeps even text equal to the key id or the secret; a bare word, a quoted value or a
// trailing token becomes ***. Authorization and x-amz-security-token values are replaced up to the
// end of their line, even when they name other credentials. In a query, the values of
// X-Amz-Credential and X-Amz-Signature are replaced, while X-Amz-Date is kept.
INSTANTIATE_TEST_SUITE_P(
    Messages, Scrubbing,
    ::testing::Values(
        ScrubCase{"path_with_the_key_id_inside", "/vsis3/test-data/latest/notes.tif: not found",
                  "/vsis3/test-data/latest/notes.tif: not found"},
        ScrubCase{"secret_inside_a_path", "/vsis3/b/wJalr/K7+bPx.tif", "/vsis3/b/wJalr/K7+bPx.tif"},
        ScrubCase{"key_id_as_a_word", "InvalidAccessKeyId: key test is unknown",
                  "InvalidAccessKeyId: key *** is unknown"},
        ScrubCase{"quoted_secret", "secret 'wJalr/K7+bPx' refused", "secret '***' refused"},
        ScrubCase{"token_at_the_end", "token: FwoGZXIvYXdz==", "token: ***"},
        ScrubCase{"authorization_header",
                  "Authorization: AWS4-HMAC-SHA256 Credential=AKIAOTHER/20260101/us-east-1/s3/"
                  "aws4_request, Signature=abc\nHost: h",
                  "Authorization: ***\nHost: h"},
        ScrubCase{"token_header", "x-amz-security-token: OTHERTOKEN\nx", "x-amz-security-token: ***\nx"},
        ScrubCase{"signed_query",
                  "GET https://h/b/k?X-Amz-Credential=AKIAOTHER%2F2026&X-Amz-Date=1&"
                  "X-Amz-Signature=00ff failed",
                  "GET https://h/b/k?X-Amz-Credential=***&X-Amz-Date=1&X-Amz-Signature=*** failed"}),
    [](const testing::TestParamInfo<ScrubCase>& info) { return info.param.name; });

}  // namespace
