#pragma once
// Why an upload failed, in words a user can act on and without anything
// secret.
#include <string>

#include "pipeline/remote_store.h"  // s3_reply_reason, clean_gdal_message
#include "remote/multipart_upload.h"

// The cause a refused or failed request names: the store's error reply as
// "Code: Message", else the transport's words or the HTTP status.
std::string upload_failure_cause(const UploadFailure& failure);

// "S3 upload failed", then ": " + `cause` when there is one (scrubbed of the
// call's credentials by the one helper every remote message passes through),
// then ". Ensure the path starts with /vsis3/ and AWS credentials are valid."
std::string upload_failure_text(const std::string& cause);
