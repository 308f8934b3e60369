// The cause an upload failure names: the S3 reply's code and message, and
// nothing else of a reply, whatever else it carries.
#include <gtest/gtest.h>

#include <string>

#include "engine/upload_reason.h"

namespace {

TEST(S3ReplyReason, KeepsOnlyTheCodeAndTheMessage) {
  const struct {
    const char* name;
    std::string reply;
    std::string reason;
  } cases[] = {
      {"missing bucket",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code><Message>The "
       "specified bucket does not exist</Message><BucketName>b</BucketName><RequestId>4442587FB7D"
       "0A2F9</RequestId></Error>",
       "NoSuchBucket: The specified bucket does not exist"},
      {"refused signature",
       "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated "
       "does not match the signature you provided.</Message><AWSAccessKeyId>AKIAIOSFODNN7EXAMPLE"
       "</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/"
       "aws4_request\n7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972"
       "</StringToSign><SignatureProvided>f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c"
       "6036bdb41</SignatureProvided><CanonicalRequest>PUT /b/k.tif</CanonicalRequest></Error>",
       "SignatureDoesNotMatch: The request signature we calculated does not match the signature "
       "you provided."},
      {"code only", "<Error><Code>AccessDenied</Code></Error>", "AccessDenied"},
      {"not xml", "(null)", ""},
      {"broken xml", "<Error><Code>Trunc", ""},
      {"xml that is not an error", "<ListBucketResult><Name>b</Name></ListBucketResult>", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const std::string reason = s3_reply_reason(c.reply);
    EXPECT_EQ(reason, c.reason) << c.name;
    for (const char* secret : {"AKIAIOSFODNN7EXAMPLE", "AWS4-HMAC-SHA256", "f0e8bdb8", "PUT /b"})
      EXPECT_EQ(reason.find(secret), std::string::npos) << c.name;
  }
}

}  // namespace
