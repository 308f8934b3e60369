#pragma once
// Credentials out of a message before anyone sees it: every entry's failure
// text (reads, uploads, GDAL's words) passes through this one rule.
#include <string>

#include "remote/s3_location.h"

// `text` with "***" wherever a credential can stand: the values of signed
// query parameters (X-Amz-Credential, X-Amz-Signature, X-Amz-Security-Token,
// AWSAccessKeyId, Signature), of Authorization and token header lines, and
// `location`'s key id, secret and session token where one stands as a whole
// word (between spaces, quotes, tags or punctuation, never inside a path or
// a name such as "/vsis3/test-data/...").
std::string scrub_credentials(const std::string& text, const S3Location& location);
