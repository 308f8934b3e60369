#include "remote/multipart_upload.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

#include "remote/curl_handles.h"
#include "remote/fetch_ranges.h"  // fetch_limits
#include "remote/sigv4.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kPartBytes = 8 * kMiB;
constexpr uint64_t kMaxParts = 10000;
// An S3 reply to these requests is a short XML document; a longer one is not
// kept whole.
constexpr size_t kMaxReplyBytes = 1 << 20;
// An abandoned upload is aborted with a request of its own; a store that does
// not answer it leaves the upload open (never completed) after this long.
constexpr double kAbortSeconds = 10.0;

// One request's transfer: the body it sends and what the reply said. The
// callbacks run inside libcurl's C code, so nothing may leave them by an
// exception: an allocation failure is noted and stops the transfer.
struct Exchange {
  const uint8_t* body = nullptr;
  size_t body_size = 0;
  size_t sent = 0;
  std::string reply;
  std::string etag;
  bool reply_too_long = false;
  bool out_of_memory = false;
  char error[CURL_ERROR_SIZE] = {0};
};

size_t send_body(char* buffer, size_t size, size_t count, void* user) {
  Exchange& x = *static_cast<Exchange*>(user);
  const size_t n = std::min(size * count, x.body_size - x.sent);
  if (n) std::memcpy(buffer, x.body + x.sent, n);
  x.sent += n;
  return n;
}

size_t keep_reply(char* data, size_t size, size_t count, void* user) {
  Exchange& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x.reply.size() + n > kMaxReplyBytes) {
    x.reply_too_long = true;
    return 0;
  }
  try {
    x.reply.append(data, n);
  } catch (...) {
    x.out_of_memory = true;
    return 0;
  }
  return n;
}

std::string trimmed(std::string text) {
  const size_t end = text.find_last_not_of(" \r\n\t");
  text.erase(end == std::string::npos ? 0 : end + 1);
  const size_t begin = text.find_first_not_of(" \t");
  return begin == std::string::npos ? std::string() : text.substr(begin);
}

size_t keep_header(char* data, size_t size, size_t count, void* user) {
  Exchange& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  static const char kName[] = "etag:";
  constexpr size_t kLength = sizeof kName - 1;
  if (n <= kLength || strncasecmp(data, kName, kLength) != 0) return n;
  try {
    x.etag = trimmed(std::string(data + kLength, n - kLength));
  } catch (...) {
    x.out_of_memory = true;
    return 0;
  }
  return n;
}

// The text of the first <tag> element of an XML reply, its five predefined
// entities resolved; "" when there is none.
std::string xml_text(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t begin = xml.find(open);
  if (begin == std::string::npos) return "";
  const size_t end = xml.find(close, begin + open.size());
  if (end == std::string::npos) return "";
  const std::string raw = xml.substr(begin + open.size(), end - begin - open.size());
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string text;
  for (size_t i = 0; i < raw.size();) {
    bool replaced = false;
    if (raw[i] == '&')
      for (const auto& [entity, c] : kEntities)
        if (raw.compare(i, std::strlen(entity), entity) == 0) {
          text += c;
          i += std::strlen(entity);
          replaced = true;
          break;
        }
    if (!replaced) text += raw[i++];
  }
  return text;
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Sent {
  long status = 0;
  std::string reply;
  std::string etag;
};

}  // namespace

size_t upload_part_bytes(uint64_t object_bytes) {
  const uint64_t needed = (object_bytes + kMaxParts - 1) / kMaxParts;
  const uint64_t whole_mib = (needed + kMiB - 1) / kMiB * kMiB;
  return std::max<size_t>(kPartBytes, static_cast<size_t>(whole_mib));
}

std::string complete_upload_body(const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i)
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
            xml_escaped(etags[i]) + "</ETag></Part>";
  return body + "</CompleteMultipartUpload>";
}

struct MultipartUpload::State {
  S3Location location;
  std::function<void()> between_steps;
  MultiPtr multi;
  std::string upload_id;
  std::vector<std::string> etags;
  bool finished = false;  // completed, or the completion sent

  // Sends one request with `body` and waits for its reply, running `test`
  // (when set) between steps of the transfer: what it throws stops the
  // request. Throws UploadFailure unless the store answered 2xx.
  Sent send(const std::string& method, std::vector<std::pair<std::string, std::string>> query,
            const std::vector<std::string>& extra_headers, const uint8_t* body, size_t size,
            const std::function<void()>* test, double limit_seconds);
  void abort() noexcept;
};

Sent MultipartUpload::State::send(const std::string& method,
                                  std::vector<std::pair<std::string, std::string>> query,
                                  const std::vector<std::string>& extra_headers,
                                  const uint8_t* body, size_t size,
                                  const std::function<void()>* test, double limit_seconds) {
  S3Request request;
  request.method = method;
  request.query = std::move(query);
  // Only a signature reads the body's hash.
  if (size && !location.anonymous) request.payload_hash = sha256_hex(body, size);
  const SignedRequest signed_request = sign_s3_request(location, request, std::time(nullptr));
  SlistPtr headers;
  for (const std::string& h : signed_request.headers) append_header(headers, h);
  for (const std::string& h : extra_headers) append_header(headers, h);
  append_header(headers, "Expect:");  // no 100-continue round trip before a part

  Exchange x;
  x.body = body;
  x.body_size = size;
  EasyPtr easy(curl_easy_init());
  if (!easy) throw std::bad_alloc();
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, signed_request.url.c_str());
  if (method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_READFUNCTION, send_body);
  curl_easy_setopt(e, CURLOPT_READDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_reply);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, keep_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  set_common_options(e, x.error, location.ca_file);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(10.0, limit_seconds) * 1000));
  // The reader's limits: at least window_bytes in every window, and a total
  // time that allows the body at the slowest accepted rate.
  const FetchLimits limits = fetch_limits();
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(limits.window_seconds + 0.5)));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                   std::max(1L, static_cast<long>(double(limits.window_bytes) /
                                                  std::max(1.0, limits.window_seconds))));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_seconds * 1000));

  // The handle leaves the multi handle on every way out, an interrupt's included.
  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{m, e};
  CURLcode result = CURLE_OK;
  for (bool done = false;;) {
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    if (done) break;
    if (running == 0) {  // gone without a message: treat as a failed receive
      result = CURLE_RECV_ERROR;
      break;
    }
    if (test && *test) (*test)();
    curl_multi_wait(m, nullptr, 0, 50, nullptr);
  }

  Sent sent;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &sent.status);
  if (x.out_of_memory) throw std::bad_alloc();
  if (x.reply_too_long)
    throw UploadFailure("reply longer than " + std::to_string(kMaxReplyBytes) + " bytes",
                        sent.status, "");
  if (result != CURLE_OK) {
    std::string why;
    if (result == CURLE_OPERATION_TIMEDOUT)
      why = "too slow";
    else
      why = *x.error ? trimmed(x.error) : curl_easy_strerror(result);
    throw UploadFailure(why, sent.status, x.reply);
  }
  if (sent.status < 200 || sent.status > 299)
    throw UploadFailure("HTTP " + std::to_string(sent.status), sent.status, x.reply);
  sent.reply = std::move(x.reply);
  sent.etag = std::move(x.etag);
  return sent;
}

void MultipartUpload::State::abort() noexcept {
  if (finished || upload_id.empty()) return;
  finished = true;
  // A second interrupt stops the abort; the upload then stays open, still
  // without an object.
  try {
    send("DELETE", {{"uploadId", upload_id}}, {}, nullptr, 0, &between_steps, kAbortSeconds);
  } catch (...) {
  }
}

MultipartUpload::MultipartUpload(const S3Location& location, std::function<void()> between_steps)
    : state_(std::make_unique<State>()) {
  init_curl_once();
  state_->location = location;
  state_->between_steps = std::move(between_steps);
  state_->multi.reset(curl_multi_init());
  if (!state_->multi) throw std::bad_alloc();
  const FetchLimits limits = fetch_limits();
  const Sent sent = state_->send("POST", {{"uploads", ""}}, {"Content-Type: image/tiff"},
                                 nullptr, 0, &state_->between_steps, limits.base_seconds);
  state_->upload_id = xml_text(sent.reply, "UploadId");
  if (state_->upload_id.empty())
    throw UploadFailure("no UploadId in the reply", sent.status, sent.reply);
}

MultipartUpload::~MultipartUpload() { state_->abort(); }

void MultipartUpload::upload_part(const uint8_t* data, size_t size) {
  State& s = *state_;
  const FetchLimits limits = fetch_limits();
  const double limit = limits.base_seconds + double(size) / limits.bytes_per_second;
  const std::string number = std::to_string(s.etags.size() + 1);
  const Sent sent = s.send("PUT", {{"partNumber", number}, {"uploadId", s.upload_id}}, {}, data,
                           size, &s.between_steps, limit);
  if (sent.etag.empty()) throw UploadFailure("no ETag for part " + number, sent.status, "");
  s.etags.push_back(sent.etag);
}

void MultipartUpload::complete() {
  State& s = *state_;
  const std::string body = complete_upload_body(s.etags);
  const FetchLimits limits = fetch_limits();
  Sent sent;
  try {
    // No interrupt test: once the completion is sent the object may exist,
    // so the call goes on to its end.
    sent = s.send("POST", {{"uploadId", s.upload_id}}, {"Content-Type: application/xml"},
                  reinterpret_cast<const uint8_t*>(body.data()), body.size(), nullptr,
                  limits.base_seconds);
  } catch (...) {
    s.abort();
    throw;
  }
  // A completion can fail after its 200 status: the reply is then an error.
  if (sent.reply.find("<Error>") != std::string::npos) {
    s.abort();
    throw UploadFailure("the store did not complete the upload", sent.status, sent.reply);
  }
  s.finished = true;
}
