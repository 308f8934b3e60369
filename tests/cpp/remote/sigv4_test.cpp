// The signer of the uploader's requests (methods, query strings, bodies)
// against botocore's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/sigv4.h"
#include "s3_fixture.h"

namespace {

// Signs four requests with our signer, has botocore sign the same inputs, and then compares the
// canonical request, the signature and the URL query for each case.
TEST(SignS3Request, CanonicalRequestAndSignatureEqualBotocores) {
  // Each case sets the method, endpoint, key, token, query parameters and body; an empty endpoint
  // selects the regional AWS host.
  struct Case {
    std::string method, endpoint, key, token;
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
  };
  // The keys, query values and tokens contain spaces, plus signs, slashes, equals signs, percent
  // signs and bytes above 0x7F, so any difference in encoding shows up.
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
  // Each case adds one JSON object to this array, which is passed to botocore_signatures in a
  // single call.
  std::string input = "[";
  std::vector<SignedRequest> ours;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    S3Location loc;
    loc.bucket = "gridvane-data";
    loc.key = c.key;
    loc.region = "eu-central-1";
    loc.endpoint = c.endpoint.empty() ? "s3.eu-central-1.amazonaws.com" : c.endpoint;
    // Only cases that name an endpoint are marked custom.
    loc.custom_endpoint = !c.endpoint.empty();
    loc.access_key_id = "AKIDEXAMPLE";
    loc.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    loc.session_token = c.token;
    loc.anonymous = false;
    S3Request request;
    request.method = c.method;
    request.query = c.query;
    // Only a non-empty body gets a SHA-256 payload hash; otherwise payload_hash keeps its default.
    if (!c.body.empty()) request.payload_hash = sha256_hex(c.body.data(), c.body.size());
    // Every case uses this fixed time, so it matches the amz_date given to botocore.
    ours.push_back(sign_s3_request(loc, request, 1704164645));  // 2024-01-02T03:04:05Z
    std::string params;
    // The parameters go to botocore raw, so it does its own canonical encoding.
    for (const auto& [name, value] : c.query)
      params += std::string(params.empty() ? "" : ", ") + json_string(name) + ": " + json_string(value);
    const std::string& url = ours.back().url;
    // The URL is cut at '?', so botocore gets only the host and path and adds the parameters
    // itself.
    input += std::string(i ? "," : "") + "{\"url\": " + json_string(url.substr(0, url.find('?'))) +
             ", \"method\": " + json_string(c.method) + ", \"params\": {" + params + "}" +
             ", \"body\": " + json_string(c.body) + ", \"region\": \"eu-central-1\"" +
             ", \"access_key\": " + json_string(loc.access_key_id) +
             ", \"secret_key\": " + json_string(loc.secret_access_key) +
             ", \"token\": " + json_string(loc.session_token) + ", \"amz_date\": \"20240102T030405Z\"}";
  }
  input += "]";
  const std::vector<ReferenceSignature> reference = botocore_signatures(input);
  // If the counts differ, indexing reference below would go out of range, so the test stops here.
  ASSERT_EQ(reference.size(), cases.size()) << "botocore did not answer every case";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& canonical = ours[i].canonical_request;
    EXPECT_EQ(canonical, reference[i].canonical_request) << "case " << i;
    // Signatures are secrets: compared, never printed.
    EXPECT_TRUE(ours[i].signature == reference[i].signature)
        << "signature differs from botocore's in case " << i;
    // The URL sends the query that was signed: the canonical request's third line.
    const size_t query_start = canonical.find('\n', canonical.find('\n') + 1) + 1;
    const std::string query =
        canonical.substr(query_start, canonical.find('\n', query_start) - query_start);
    // Everything after the first '?' in our URL must match that line exactly.
    EXPECT_EQ(ours[i].url.substr(ours[i].url.find('?') + 1), query) << "case " << i;
  }
}

}  // namespace
