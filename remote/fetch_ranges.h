#pragma once
// Byte ranges of one S3 object, fetched with coalesced ranged GETs over one
// libcurl multi handle, anonymous or signed with AWS Signature Version 4.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/s3_location.h"
#include "remote/sigv4.h"

struct TileRequest {
  uint64_t index = 0;  // the caller's tile or strip number
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> data;  // out: the range's bytes, only when received in full
  int32_t failed = 0;         // out: 1 when the range could not be received
  std::string reason;         // out: why, when failed
};

// One GET serving the requests whose ranges lie close together.
struct RangeGroup {
  uint64_t start = 0;  // first byte
  uint64_t end = 0;    // one past the last byte
  std::vector<int32_t> members;
};

// Groups in ascending offset order; a request joins the last group when its
// offset is at most 128 KiB past that group's end. Requests of length 0 need
// no bytes and join no group.
std::vector<RangeGroup> coalesce_ranges(const std::vector<TileRequest>& requests);

// What one GET sends (remote/sigv4.h).
using PreparedGet = SignedRequest;

// The GET of `range` ("bytes=first-last") at time `now` (UTC seconds): the
// signed request with the unsigned Range header first.
PreparedGet prepare_get(const S3Location& location, const std::string& range, std::time_t now);

// How long a GET may take. A group fails with "too slow" when fewer than
// `window_bytes` of it arrive in any `window_seconds`, or when it takes longer
// than `base_seconds` + its bytes at `bytes_per_second`.
struct FetchLimits {
  uint64_t window_bytes = 1024;
  double window_seconds = 30.0;
  double base_seconds = 60.0;
  double bytes_per_second = 65536.0;
};
FetchLimits fetch_limits();
// For tests: the limits of every later fetch.
void set_fetch_limits(const FetchLimits& limits);

// What the fetches of one run share across its workers: TLS sessions and
// resolved host names. Thread-safe.
class FetchShare {
 public:
  FetchShare();
  ~FetchShare();
  FetchShare(const FetchShare&) = delete;
  FetchShare& operator=(const FetchShare&) = delete;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// One worker's connections, kept open from one fetch to the next of a run.
// Used by one thread at a time.
class FetchSession {
 public:
  explicit FetchSession(FetchShare* share = nullptr);
  ~FetchSession();
  FetchSession(const FetchSession&) = delete;
  FetchSession& operator=(const FetchSession&) = delete;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Fills `data`, or `failed` and `reason`, of every request of non-zero length.
// A group's body counts only when the transfer succeeded with status 206, the
// Content-Range of the group and exactly its bytes; otherwise every member
// fails with the same reason. `session` keeps the connections (a fetch of its
// own when null). `between_steps` runs at least every 100 ms while the GETs
// are under way; what it throws stops them and leaves the call. Throws
// nothing else of its own.
void fetch_ranges(const S3Location& location, std::vector<TileRequest>& requests,
                  FetchSession* session = nullptr,
                  const std::function<void()>& between_steps = {});
