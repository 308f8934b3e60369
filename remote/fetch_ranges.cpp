/*
 * Turns a list of tile byte ranges of one S3 object into a few ranged GETs and fills each request
 * from its group's reply. coalesce_ranges merges nearby ranges into groups, each of which gets a
 * Transfer whose libcurl callbacks collect the body and the Content-Range header on the session's
 * multi handle. check_pace marks stalled or overdue transfers, and failure_reason then decides per
 * group whether its body counts, so every member of a group gets the same outcome. The limits are
 * shared under a mutex and copied once per fetch, while FetchShare lets several sessions reuse TLS
 * sessions and DNS results under per-kind locks.
 */
#include "remote/fetch_ranges.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <exception>
#include <new>

#include "remote/curl_handles.h"
#include "remote/scrub_credentials.h"

namespace {

// Example: ranges 0..1000 and 100000..101000 leave a gap of 99000 bytes, under this bound, so one
// GET fetches 0..101000 and the gap bytes are discarded.
constexpr uint64_t kMaxGap = 131072;  // bytes of gap worth fetching to save a GET

using Clock = std::chrono::steady_clock;

// One group's transfer: its body, capped at the group's size, and what the
// reply said about itself.
struct Transfer {
  // Points into the groups vector of fetch_ranges, which must stay unchanged while transfers
  // exist.
  const RangeGroup* group = nullptr;
  std::vector<uint8_t> body;
  // The group's byte count: the body may never exceed it, and a counted body must equal it.
  uint64_t limit = 0;
  bool overflow = false;
  bool out_of_memory = false;
  bool too_slow = false;
  std::string content_range;
  CURLcode result = CURLE_OK;
  bool done = false;
  char error[CURL_ERROR_SIZE] = {0};
  // Start of the fetch plus base_seconds plus the group's bytes at bytes_per_second.
  Clock::time_point deadline;
  // (time, bytes received by then), the oldest no older than the window needs.
  std::deque<std::pair<Clock::time_point, uint64_t>> progress;
  EasyPtr easy;
  // Owned here because libcurl keeps only a pointer to the header list, so it must outlive the
  // easy handle's use.
  SlistPtr headers;
};

std::mutex limits_mutex;
// Guarded by limits_mutex; fetch_ranges copies it once at its start, so a change during a fetch
// only affects later fetches.
FetchLimits current_limits;

// libcurl's callbacks are C: nothing thrown may leave them. A failure aborts
// the transfer (a count other than the one given) and is named afterwards.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.body.size() + n > t.limit) {
    t.overflow = true;
    return 0;  // aborts the transfer: more bytes than the range holds
  }
  try {
    t.body.insert(t.body.end(), data, data + n);
  } catch (...) {
    t.out_of_memory = true;
    return 0;
  }
  return n;
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Called once per header line, line ending included, which trim removes. Lines shorter than the
// name are skipped, and a later Content-Range line replaces an earlier one.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  static const char kName[] = "content-range:";
  try {
    if (n >= sizeof kName - 1) {
      std::string name(data, sizeof kName - 1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == kName) t.content_range = trim(std::string(data + sizeof kName - 1, n - (sizeof kName - 1)));
    }
  } catch (...) {
    t.out_of_memory = true;
    return 0;
  }
  return n;
}

// The text of the first <tag> element of an S3 error reply, or "".
std::string reply_element(const std::vector<uint8_t>& body, const std::string& tag) {
  const std::string text(body.begin(), body.end());
  const size_t open = text.find("<" + tag + ">");
  if (open == std::string::npos) return "";
  const size_t begin = open + tag.size() + 2;
  const size_t end = text.find("</" + tag + ">", begin);
  return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

// Example: a group 100..300 needs "bytes 100-299/" followed by one or more digits, so an unknown
// total "*" or a different span fails.
bool content_range_matches(const std::string& value, const RangeGroup& g) {
  const std::string prefix =
      "bytes " + std::to_string(g.start) + "-" + std::to_string(g.end - 1) + "/";
  if (value.rfind(prefix, 0) != 0 || value.size() == prefix.size()) return false;
  for (size_t i = prefix.size(); i < value.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return false;
  return true;
}

// Why a group's body does not count, or "" when it does.
std::string failure_reason(const Transfer& t, long status, const S3Location& location) {
  if (t.out_of_memory) return "out of memory";
  if (t.too_slow) return "too slow";
  if (status != 0 && status != 206) {
    // What the store said of a refusal: its code and message, nothing else.
    std::string reason = "HTTP " + std::to_string(status);
    const std::string code = reply_element(t.body, "Code");
    const std::string message = reply_element(t.body, "Message");
    if (!code.empty()) reason += ": " + code;
    if (!message.empty()) reason += (code.empty() ? ": " : " (") + message + (code.empty() ? "" : ")");
    return scrub_credentials(reason, location);
  }
  if (t.overflow) return "reply longer than requested";
  // libcurl refuses a header line above its limit as if memory ran out.
  if (t.result == CURLE_OUT_OF_MEMORY && t.body.empty()) return "reply header too large";
  // A handshake that fails or never ends is most often a plain-HTTP store.
  const bool no_handshake =
      t.result == CURLE_SSL_CONNECT_ERROR ||
      (t.result == CURLE_OPERATION_TIMEDOUT && std::strstr(t.error, "SSL"));
  if (status == 0 && location.https && no_handshake)
    return "no TLS handshake with " + location.endpoint +
           " (a plain-HTTP endpoint needs AWS_HTTPS=NO): " + curl_easy_strerror(t.result);
  if (t.result != CURLE_OK) return curl_easy_strerror(t.result);
  if (!content_range_matches(t.content_range, *t.group)) return "unexpected Content-Range";
  if (t.body.size() != t.limit) return "short reply";
  return "";
}

// Marks the transfer too slow when the limits say so at `now`.
void check_pace(Transfer& t, Clock::time_point start, Clock::time_point now,
                const FetchLimits& limits) {
  if (t.done || t.too_slow) return;
  if (now > t.deadline) {
    t.too_slow = true;
    return;
  }
  const uint64_t received = t.body.size();
  t.progress.emplace_back(now, received);
  const auto window = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(limits.window_seconds));
  while (t.progress.size() >= 2 && t.progress[1].first <= now - window) t.progress.pop_front();
  const auto& [oldest_time, oldest_bytes] = t.progress.front();
  if (now - start >= window && oldest_time <= now - window &&
      received - oldest_bytes < limits.window_bytes)
    t.too_slow = true;
}

// Declared here and defined after FetchShare::State, whose members their bodies use.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user);
void unlock_share(CURL*, curl_lock_data data, void* user);

}  // namespace

struct FetchShare::State {
  CURLSH* share = nullptr;
  // One mutex per kind of shared libcurl data, indexed by curl_lock_data.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  try {
    // Locking a std::mutex can throw std::system_error, and this C callback cannot let it escape.
    static_cast<FetchShare::State*>(user)->locks[data].lock();
  } catch (...) {
    std::terminate();  // unsharing a lock would corrupt the shared state
  }
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<FetchShare::State*>(user)->locks[data].unlock();
}

}  // namespace

// USERDATA points at the heap State, which keeps its address for the share's lifetime. Only TLS
// sessions and DNS entries are shared, never connections.
FetchShare::FetchShare() : state_(std::make_unique<State>()) {
  init_curl_once();
  state_->share = curl_share_init();
  if (!state_->share) throw std::bad_alloc();
  curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
  curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

// Sessions keep a raw pointer to this share, so it must outlive every session and transfer using
// it.
FetchShare::~FetchShare() { curl_share_cleanup(state_->share); }

struct FetchSession::State {
  MultiPtr multi;
  FetchShare* share = nullptr;
};

FetchSession::FetchSession(FetchShare* share) : state_(std::make_unique<State>()) {
  init_curl_once();
  state_->multi.reset(curl_multi_init());
  if (!state_->multi) throw std::bad_alloc();
  state_->share = share;
  // Caps each worker at 8 open connections, and keeps up to 8 of them cached between fetches.
  curl_multi_setopt(state_->multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, 8L);
  curl_multi_setopt(state_->multi.get(), CURLMOPT_MAXCONNECTS, 8L);
}

FetchSession::~FetchSession() = default;

FetchLimits fetch_limits() {
  std::lock_guard<std::mutex> lock(limits_mutex);
  return current_limits;
}

void set_fetch_limits(const FetchLimits& limits) {
  std::lock_guard<std::mutex> lock(limits_mutex);
  current_limits = limits;
}

// stable_sort keeps input order among equal offsets. The end takes the max because a range inside
// an earlier one, such as 50..80 within 0..100, must not shrink the group.
std::vector<RangeGroup> coalesce_ranges(const std::vector<TileRequest>& requests) {
  std::vector<int32_t> order;
  for (size_t i = 0; i < requests.size(); ++i)
    if (requests[i].length > 0) order.push_back(static_cast<int32_t>(i));
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return requests[a].offset < requests[b].offset;
  });
  std::vector<RangeGroup> groups;
  for (int32_t i : order) {
    const TileRequest& r = requests[i];
    const uint64_t end = r.offset + r.length;
    if (!groups.empty() && r.offset <= groups.back().end + kMaxGap) {
      groups.back().end = std::max(groups.back().end, end);
      groups.back().members.push_back(i);
    } else {
      groups.push_back(RangeGroup{r.offset, end, {i}});
    }
  }
  return groups;
}

PreparedGet prepare_get(const S3Location& loc, const std::string& range, std::time_t now) {
  PreparedGet get = sign_s3_request(loc, S3Request{}, now);
  // Added after signing, so the Range header is not part of the signature.
  get.headers.insert(get.headers.begin(), "Range: " + range);
  return get;
}

void fetch_ranges(const S3Location& location, std::vector<TileRequest>& requests,
                  FetchSession* session, const std::function<void()>& between_steps) {
  init_curl_once();
  std::unique_ptr<FetchSession> own;
  if (!session) {
    own = std::make_unique<FetchSession>();
    session = own.get();
  }
  CURLM* multi = session->state().multi.get();
  FetchShare* share = session->state().share;
  // One copy for the whole call keeps every pace check consistent even if set_fetch_limits runs
  // meanwhile.
  const FetchLimits limits = fetch_limits();
  const std::vector<RangeGroup> groups = coalesce_ranges(requests);

  std::vector<Transfer> transfers(groups.size());
  // Every handle leaves the multi handle on every way out, so the session
  // stays usable after a failure or an interrupt.
  struct Detach {
    CURLM* multi;
    std::vector<Transfer>& transfers;
    ~Detach() {
      for (Transfer& t : transfers)
        if (t.easy) curl_multi_remove_handle(multi, t.easy.get());
    }
  } detach{multi, transfers};

  const Clock::time_point start = Clock::now();
  for (size_t g = 0; g < groups.size(); ++g) {
    Transfer& t = transfers[g];
    t.group = &groups[g];
    t.limit = groups[g].end - groups[g].start;
    // Reserving the full limit up front keeps write_body's inserts from reallocating.
    t.body.reserve(t.limit);
    // Example: base 60 s, a 655360-byte group at 65536 B/s gives a deadline 70 s after start.
    t.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             limits.base_seconds + double(t.limit) / limits.bytes_per_second));
    const std::string range =
        "bytes=" + std::to_string(groups[g].start) + "-" + std::to_string(groups[g].end - 1);
    // Each group is signed separately with the current time.
    const PreparedGet get = prepare_get(location, range, std::time(nullptr));
    for (const std::string& h : get.headers) append_header(t.headers, h);
    t.easy.reset(curl_easy_init());
    if (!t.easy) throw std::bad_alloc();
    CURL* e = t.easy.get();
    curl_easy_setopt(e, CURLOPT_URL, get.url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.get());
    // Lets collect map a finished easy handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    set_common_options(e, t.error, location.ca_file);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
    if (share) curl_easy_setopt(e, CURLOPT_SHARE, share->state().share);
    curl_multi_add_handle(multi, e);
  }

  const auto collect = [&] {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t) {
        t->result = msg->data.result;
        t->done = true;
      }
    }
  };
  for (;;) {
    int running = 0;
    // Throws nothing itself, but an exception from between_steps leaves through here, and Detach
    // then detaches every handle.
    curl_multi_perform(multi, &running);
    collect();
    if (running == 0) break;
    const Clock::time_point now = Clock::now();
    bool any_left = false;
    for (Transfer& t : transfers) {
      check_pace(t, start, now, limits);
      // The handle is detached but kept, so its response code can still be read below; done stops
      // later checks.
      if (t.too_slow && t.easy && !t.done) {
        curl_multi_remove_handle(multi, t.easy.get());
        t.done = true;
      }
      any_left = any_left || !t.done;
    }
    if (!any_left) break;
    if (between_steps) between_steps();
    // Waits at most 50 ms for socket activity, so pace checks and between_steps run regularly.
    curl_multi_wait(multi, nullptr, 0, 50, nullptr);
  }

  for (Transfer& t : transfers) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // A transfer never reported done counts as a receive error, not as success.
    if (!t.done) t.result = CURLE_RECV_ERROR;
    const std::string reason = failure_reason(t, status, location);
    for (int32_t i : t.group->members) {
      TileRequest& r = requests[i];
      if (!reason.empty()) {
        r.failed = 1;
        r.reason = reason;
        continue;
      }
      // The range always lies inside the body: group end is at least every member's end, and the
      // body size equals limit.
      const uint64_t rel = r.offset - t.group->start;
      r.data.assign(t.body.begin() + rel, t.body.begin() + rel + r.length);
      r.failed = 0;
      r.reason.clear();
    }
    curl_multi_remove_handle(multi, t.easy.get());
    // Resetting the handles here leaves Detach nothing to remove for this transfer.
    t.easy.reset();
    t.headers.reset();
  }
}
