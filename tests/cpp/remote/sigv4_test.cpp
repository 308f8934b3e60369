// The signer of the uploader's requests (methods, query strings, bodies)
// against botocore's.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "remote/sigv4.h"
#include "s3_fixture.h"

namespace {

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

TEST(SignS3Request, CanonicalRequestAndSignatureEqualBotocores) {
  struct Case {
    std::string method, endpoint, key, token;
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "", "out/ndvi.tif", "FQoGZXIvYXdzEXAMPLETOKEN", {{"uploads", ""}}, ""},
      {"PUT", "127.0.0.1:9443", "a b+c.tif", "",
       {{"uploadId", "VXBsb2Fk+SUQ/=~x y"}, {"partNumber", "2"}}, "the bytes of a part"},
      {"POST", "", "k.tif", "",
       {{"uploadId", "2~abc"}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag></Part>"
       "</CompleteMultipartUpload>"},
      {"DELETE", "storage.internal:9000", "dir/x\xC3\xA9%.tif", "TOKEN/with+chars=",
       {{"uploadId", "a&b=c"}}, ""},
  };
  std::string input = "[";
  std::vector<SignedRequest> ours;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    S3Location loc;
    loc.bucket = "gridvane-data";
    loc.key = c.key;
    loc.region = "eu-central-1";
    loc.endpoint = c.endpoint.empty() ? "s3.eu-central-1.amazonaws.com" : c.endpoint;
    loc.custom_endpoint = !c.endpoint.empty();
    loc.access_key_id = "AKIDEXAMPLE";
    loc.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    loc.session_token = c.token;
    loc.anonymous = false;
    S3Request request;
    request.method = c.method;
    request.query = c.query;
    if (!c.body.empty()) request.payload_hash = sha256_hex(c.body.data(), c.body.size());
    ours.push_back(sign_s3_request(loc, request, 1704164645));  // 2024-01-02T03:04:05Z
    std::string params;
    for (const auto& [name, value] : c.query)
      params += std::string(params.empty() ? "" : ", ") + json_text(name) + ": " + json_text(value);
    const std::string& url = ours.back().url;
    input += std::string(i ? "," : "") + "{\"url\": " + json_text(url.substr(0, url.find('?'))) +
             ", \"method\": " + json_text(c.method) + ", \"params\": {" + params + "}" +
             ", \"body\": " + json_text(c.body) + ", \"region\": \"eu-central-1\"" +
             ", \"access_key\": " + json_text(loc.access_key_id) +
             ", \"secret_key\": " + json_text(loc.secret_access_key) +
             ", \"token\": " + json_text(loc.session_token) + ", \"amz_date\": \"20240102T030405Z\"}";
  }
  input += "]";
  const std::string output = run_fixture_script("botocore_sign.py", input);
  size_t line_start = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t line_end = output.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << "botocore gave no answer for case " << i;
    const std::string line = output.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    EXPECT_EQ(ours[i].canonical_request, json_field(line, "canonical_request")) << "case " << i;
    // Signatures are secrets: compared, never printed.
    EXPECT_TRUE(ours[i].signature == json_field(line, "signature"))
        << "signature differs from botocore's in case " << i;
    // The URL sends the query that was signed.
    const std::string query = ours[i].canonical_request.substr(
        ours[i].canonical_request.find('\n', ours[i].canonical_request.find('\n') + 1) + 1);
    EXPECT_EQ(ours[i].url.substr(ours[i].url.find('?') + 1), query.substr(0, query.find('\n')))
        << "case " << i;
  }
}

}  // namespace
