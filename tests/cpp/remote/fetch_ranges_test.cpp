// Coalesced, signed range fetching: the plan of GETs, the signature against
// botocore's, and fetches from a real S3-compatible server over TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote/fetch_ranges.h"
#include "s3_fixture.h"

namespace {

// Builds one TileRequest per (offset, length) pair. Each index is the pair's position, so tests
// can tell which request a group member or a fetched byte range belongs to.
std::vector<TileRequest> requests_at(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::vector<TileRequest> out;
  for (size_t i = 0; i < ranges.size(); ++i) {
    TileRequest r;
    r.index = i;
    r.offset = ranges[i].first;
    r.length = ranges[i].second;
    out.push_back(r);
  }
  return out;
}

// One table row for the parameterised coalescing test: the input ranges as offset and length, and
// the groups expected back as half-open start and end byte positions.
struct CoalesceCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, length
  std::vector<std::pair<uint64_t, uint64_t>> groups;  // start, end
};

class Coalesce : public ::testing::TestWithParam<CoalesceCase> {};

// Reduces each RangeGroup to its start and end so the whole plan compares in one EXPECT_EQ, in the
// order coalesce_ranges returns the groups.
TEST_P(Coalesce, MergesRangesWithinTheGap) {
  const std::vector<RangeGroup> groups = coalesce_ranges(requests_at(GetParam().ranges));
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const RangeGroup& g : groups) got.emplace_back(g.start, g.end);
  EXPECT_EQ(got, GetParam().groups);
}

// Worked gaps: {0,100} ends at 100, so a request at 131172 leaves a gap of 131072 bytes, exactly
// 128 KiB, and joins into [0, 131182). At 131173 the gap is one byte more and the groups split.
// Zero-length requests make no group at all, so only {5,10} yields [5, 15).
INSTANTIATE_TEST_SUITE_P(
    Gaps, Coalesce,
    ::testing::Values(
        CoalesceCase{"empty", {}, {}},
        CoalesceCase{"gap_of_exactly_128_KiB_joins", {{0, 100}, {131172, 10}}, {{0, 131182}}},
        CoalesceCase{"one_byte_more_splits", {{0, 100}, {131173, 10}}, {{0, 100}, {131173, 131183}}},
        CoalesceCase{"unsorted_input", {{5000, 100}, {0, 100}, {2000, 100}}, {{0, 5100}}},
        CoalesceCase{"duplicates_and_overlaps", {{10, 100}, {10, 100}, {50, 10}}, {{10, 110}}},
        CoalesceCase{"sparse_blocks_need_no_bytes", {{0, 0}, {900000, 0}, {5, 10}}, {{5, 15}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sorted by offset, the requests are index 1 (offset 0), index 2 (2000) and index 0 (5000), so
// members lists request indices in offset order rather than input order.
TEST(Coalesce, EveryMemberKnowsItsGroupInOffsetOrder) {
  const std::vector<RangeGroup> groups =
      coalesce_ranges(requests_at({{5000, 100}, {0, 100}, {2000, 100}}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members, (std::vector<int32_t>{1, 2, 0}));
}

// The cases cover unreserved characters and slash kept as they are, reserved bytes and space
// encoded, dot segments left uncollapsed, multi-byte UTF-8 encoded byte by byte, and a literal
// percent.
TEST(EncodeKey, PercentEncodesEveryByteOutsideTheUnreservedSetAndSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"tiles/a-b_c.d~e.tif", "tiles/a-b_c.d~e.tif"},
      {"a b+c%d=e&f", "a%20b%2Bc%25d%3De%26f"},
      {"q?x#y", "q%3Fx%23y"},
      {"dir/../x", "dir/../x"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"%41", "%2541"},  // encoded once: a percent in a key is a percent
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(encode_s3_key(key), want) << key;
}

// Signed location on a fixed bucket and region. An empty endpoint selects the regional AWS host
// and leaves custom_endpoint false; any other endpoint is marked custom, which prepare_get
// addresses path-style.
S3Location signed_location(const std::string& endpoint, const std::string& key) {
  S3Location loc;
  loc.bucket = "gridvane-data";
  loc.key = key;
  loc.region = "eu-central-1";
  loc.endpoint = endpoint.empty() ? "s3.eu-central-1.amazonaws.com" : endpoint;
  loc.custom_endpoint = !endpoint.empty();
  loc.access_key_id = "AKIDEXAMPLE";
  loc.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  loc.anonymous = false;
  return loc;
}

// True when any prepared header starts with prefix; rfind from position 0 can only match at the
// very start.
bool has_header(const PreparedGet& get, const std::string& prefix) {
  for (const std::string& h : get.headers)
    if (h.rfind(prefix, 0) == 0) return true;
  return false;
}

// A fixed signing time keeps x-amz-date, and with it the canonical request and the signature, the
// same on every run.
constexpr std::time_t kFixedTime = 1704164645;  // 2024-01-02T03:04:05Z

// With no credentials set, the location is expected to yield a path-style URL and the Range header
// alone, with no signing headers.
TEST(PrepareGet, AnonymousRequestsArePathStyleWithOnlyTheRange) {
  S3Location loc;
  loc.bucket = "b";
  loc.key = "k.tif";
  loc.endpoint = "127.0.0.1:9000";
  const PreparedGet get = prepare_get(loc, "bytes=0-9", kFixedTime);
  EXPECT_EQ(get.url, "https://127.0.0.1:9000/b/k.tif");
  EXPECT_EQ(get.headers, (std::vector<std::string>{"Range: bytes=0-9"}));
}

// The same location is signed twice, without and then with a session token, to show the token
// enters the signed header list and the headers only when present. A custom endpoint then gets an
// explicit Host header, which the AWS host does not.
TEST(PrepareGet, SignedHeadersListTheTokenOnlyWhenThereIsOne) {
  S3Location loc = signed_location("", "a/b.tif");
  PreparedGet get = prepare_get(loc, "bytes=0-9", kFixedTime);
  EXPECT_EQ(get.url, "https://gridvane-data.s3.eu-central-1.amazonaws.com/a/b.tif");
  // The payload hash appears twice in the expected canonical request: as the x-amz-content-sha256
  // header value and as its final line.
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(get.canonical_request,
            "GET\n/a/b.tif\n\nhost:gridvane-data.s3.eu-central-1.amazonaws.com\n"
            "x-amz-content-sha256:" + empty_hash + "\nx-amz-date:20240102T030405Z\n\n"
            "host;x-amz-content-sha256;x-amz-date\n" + empty_hash);
  EXPECT_FALSE(has_header(get, "x-amz-security-token:"));
  EXPECT_FALSE(has_header(get, "Host:"));
  EXPECT_TRUE(has_header(get, "Range: bytes=0-9"));

  loc.session_token = "FQoGZXIvYXdzEXAMPLETOKEN";
  get = prepare_get(loc, "bytes=0-9", kFixedTime);
  EXPECT_NE(get.canonical_request.find("\nhost;x-amz-content-sha256;x-amz-date;x-amz-security-token\n"),
            std::string::npos);
  EXPECT_TRUE(has_header(get, "x-amz-security-token: "));

  const PreparedGet custom = prepare_get(signed_location("127.0.0.1:9443", "k"), "bytes=0-1",
                                         kFixedTime);
  EXPECT_EQ(custom.url, "https://127.0.0.1:9443/gridvane-data/k");
  EXPECT_TRUE(has_header(custom, "Host: 127.0.0.1:9443"));
}

// Builds one JSON array describing our prepared URLs, has botocore sign them with the same keys,
// region and date, and compares canonical requests and signatures case by case. The keys exercise
// tilde, reserved characters, dot segments and UTF-8; the tokens include slash, plus and equals.
TEST(PrepareGet, CanonicalRequestAndSignatureEqualBotocores) {
  struct Case {
    std::string endpoint, key, token;
  };
  const std::vector<Case> cases = {
      {"", "a/b.tif", ""},
      {"", "scenes/2024/x~y.tif", "FQoGZXIvYXdzEXAMPLETOKEN"},
      {"127.0.0.1:9443", "q?x#y/../z.tif", ""},
      {"storage.internal:9000", "a b+c%d=e&f\xC3\xA9.tif", "TOKEN/with+chars="},
  };
  std::string input = "[";
  std::vector<PreparedGet> ours;
  for (size_t i = 0; i < cases.size(); ++i) {
    S3Location loc = signed_location(cases[i].endpoint, cases[i].key);
    loc.session_token = cases[i].token;
    ours.push_back(prepare_get(loc, "bytes=0-99", kFixedTime));
    input += std::string(i ? "," : "") + "{\"url\": " + json_string(ours.back().url) +
             ", \"region\": \"eu-central-1\", \"access_key\": " + json_string(loc.access_key_id) +
             ", \"secret_key\": " + json_string(loc.secret_access_key) +
             ", \"token\": " + json_string(loc.session_token) +
             ", \"amz_date\": \"20240102T030405Z\"}";
  }
  input += "]";
  // The answers are indexed in input order, so reference[i] pairs with ours[i]. The size check
  // stops the test before indexing a shorter answer.
  const std::vector<ReferenceSignature> reference = botocore_signatures(input);
  ASSERT_EQ(reference.size(), cases.size()) << "botocore did not answer every case";
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i].canonical_request, reference[i].canonical_request) << "case " << i;
    // Signatures are secrets: compared, never printed.
    EXPECT_TRUE(ours[i].signature == reference[i].signature)
        << "signature differs from botocore's in case " << i;
  }
}

// --- Fetches from the TLS storage server -------------------------------------

void expect_pattern(const std::string& key, const TileRequest& r) {
  // A failed request prints its reason, and ASSERT ends the helper before the byte loop when a
  // request failed or came back short.
  ASSERT_EQ(r.failed, 0) << key << " @" << r.offset << ": " << r.reason;
  ASSERT_EQ(r.data.size(), r.length);
  // Each byte is checked against pattern_byte at its absolute object offset, so a request handed
  // another request's bytes, or a slice shifted within its group, fails here.
  for (size_t i = 0; i < r.data.size(); ++i)
    ASSERT_EQ(r.data[i], pattern_byte(key, r.offset + i)) << key << " byte " << r.offset + i;
}

class FetchKeys : public ::testing::TestWithParam<const char*> {};

TEST_P(FetchKeys, SignedGroupsDeliverEachRequestItsOwnBytes) {
  const std::string key = GetParam();
  // Two groups (a gap above 128 KiB), unsorted, with a duplicate and an overlap.
  std::vector<TileRequest> requests =
      requests_at({{300000, 5000}, {0, 100}, {2000, 700}, {2000, 700}, {2500, 50}, {399990, 10}});
  fetch_ranges(fixture_location(key), requests);
  for (const TileRequest& r : requests) expect_pattern(key, r);
}

// Keys with tilde, question mark, hash and a dot segment check that the encoded path the server
// receives names the same object the signature covers.
INSTANTIATE_TEST_SUITE_P(Keys, FetchKeys,
                         ::testing::Values("pattern.bin", "tilde~key.bin", "question?key.bin",
                                           "hash#key.bin", "dir/../dot-dot.bin"));

// The fixture's session keys work only together with their token. Clearing the token leaves the
// same keys signing alone, which the store refuses with 403.
TEST(Fetch, SessionCredentialsSignWithTheirToken) {
  const S3Fixture& f = s3_fixture();
  S3Location loc = fixture_location("pattern.bin");
  loc.access_key_id = f.session_access_key;
  loc.secret_access_key = f.session_secret_key;
  loc.session_token = f.session_token;
  std::vector<TileRequest> requests = requests_at({{1000, 64}});
  fetch_ranges(loc, requests);
  expect_pattern("pattern.bin", requests[0]);

  loc.session_token.clear();  // the session's keys alone are not enough
  requests = requests_at({{1000, 64}});
  fetch_ranges(loc, requests);
  EXPECT_EQ(requests[0].failed, 1);
  EXPECT_EQ(requests[0].reason, "HTTP 403");
}

// Binding to port 0 lets the kernel pick a free loopback port. Reading it back with getsockname
// and then closing the socket leaves a port with no listener, so a connect there is refused.
uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One failure scenario: which endpoint to aim at, the object key, an optional replacement secret,
// whether to go anonymous, and the reason every sent request must carry.
struct FailureCase {
  const char* name;
  const char* endpoint;  // "store", "misbehaving", "closed", "silent" or "plain"
  const char* key;
  const char* secret;  // "" keeps the user's
  bool anonymous;
  const char* reason;
};

class FetchFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FetchFailure, EveryMemberOfTheGroupFailsWithTheReason) {
  const FailureCase& c = GetParam();
  const S3Fixture& f = s3_fixture();
  // Starts from the fixture's signed location and swaps in only what the case changes; "store"
  // keeps the fixture endpoint.
  S3Location loc = fixture_location(c.key);
  const std::string which = c.endpoint;
  if (which == "misbehaving") loc.endpoint = f.misbehaving_endpoint;
  if (which == "silent") loc.endpoint = f.silent_endpoint;
  if (which == "plain") loc.endpoint = f.plain_http_endpoint;
  if (which == "closed") loc.endpoint = "127.0.0.1:" + std::to_string(closed_port());
  if (*c.secret) loc.secret_access_key = c.secret;
  if (c.anonymous) {
    loc.access_key_id.clear();
    loc.anonymous = true;
  }
  // The first two requests, [100,150) and [10,30), are 70 bytes apart and fall into one group, so
  // a single failed GET must mark both. The zero-length third request is never sent.
  std::vector<TileRequest> requests = requests_at({{100, 50}, {10, 20}, {0, 0}});
  fetch_ranges(loc, requests);
  // A peer that takes the connection but no TLS handshake is named with the
  // likely cause.
  std::string reason = c.reason;
  // The table writes handshake failures in short form. This expands them to the full message,
  // which names an endpoint known only at run time.
  for (const char* cause : {"Timeout was reached", "SSL connect error"})
    if (reason == std::string("no handshake: ") + cause)
      reason = "no TLS handshake with " + loc.endpoint +
               " (a plain-HTTP endpoint needs AWS_HTTPS=NO): " + cause;
  // Only indices 0 and 1 are checked here; index 2 is the zero-length request, checked below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].failed, 1) << i;
    EXPECT_EQ(requests[i].reason, reason) << i;
    EXPECT_TRUE(requests[i].data.empty());
    // No reason carries a secret.
    EXPECT_EQ(requests[i].reason.find(loc.secret_access_key), std::string::npos);
  }
  EXPECT_EQ(requests[2].failed, 0);  // a sparse block sent nothing and cannot fail
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, FetchFailure,
    ::testing::Values(
        FailureCase{"wrong_secret", "store", "pattern.bin", "not-the-secret", false, "HTTP 403"},
        FailureCase{"anonymous_on_a_private_bucket", "store", "pattern.bin", "", true, "HTTP 403"},
        FailureCase{"missing_object", "store", "absent.bin", "", false, "HTTP 404"},
        FailureCase{"whole_object_instead_of_a_range", "misbehaving", "x/status-200", "", false,
                    "HTTP 200"},
        FailureCase{"another_range", "misbehaving", "x/wrong-range", "", false,
                    "unexpected Content-Range"},
        FailureCase{"more_bytes_than_the_range", "misbehaving", "x/overlong", "", false,
                    "reply longer than requested"},
        FailureCase{"fewer_bytes_than_the_range", "misbehaving", "x/short", "", false,
                    "short reply"},
        FailureCase{"closed_port", "closed", "pattern.bin", "", false,
                    "Couldn't connect to server"},
        // Stalls in the handshake end at the 10 s connect limit.
        FailureCase{"silent_peer", "silent", "pattern.bin", "", false,
                    "no handshake: Timeout was reached"},
        FailureCase{"plain_http_endpoint", "plain", "pattern.bin", "", false,
                    "no handshake: SSL connect error"},
        FailureCase{"huge_reply_header", "misbehaving", "x/huge-header", "", false,
                    "reply header too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fetch, TheRightRangeFromTheMisbehavingPeerCounts) {
  // The same peer serves a correct 206: the failures above are its replies, not the client.
  S3Location loc = fixture_location("x/correct");
  loc.endpoint = s3_fixture().misbehaving_endpoint;
  std::vector<TileRequest> requests = requests_at({{256, 4}});
  fetch_ranges(loc, requests);
  ASSERT_EQ(requests[0].failed, 0) << requests[0].reason;
  EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0, 1, 2, 3}));
}

// The key selects how the misbehaving peer slows down. The limits apply process-wide through
// set_fetch_limits for the one fetch.
struct SlowCase {
  const char* name;
  const char* key;  // the misbehaving peer stalls after the head or drips 10 bytes/s
  FetchLimits limits;
};

class SlowFetch : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowFetch, FailsTooSlowWithinItsLimits) {
  const SlowCase& c = GetParam();
  S3Location loc = fixture_location(c.key);
  loc.endpoint = s3_fixture().misbehaving_endpoint;
  // Fetch limits are global state, so the old ones are saved and put back straight after the
  // fetch, leaving later tests with the usual limits.
  const FetchLimits saved = fetch_limits();
  set_fetch_limits(c.limits);
  std::vector<TileRequest> requests = requests_at({{0, 4000}});
  const auto start = std::chrono::steady_clock::now();
  fetch_ranges(loc, requests);
  // Elapsed wall time shows that the limit, not the peer, ended the fetch.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  set_fetch_limits(saved);
  EXPECT_EQ(requests[0].failed, 1);
  EXPECT_EQ(requests[0].reason, "too slow");
  EXPECT_LT(seconds, 10.0);  // the peer would go on for a minute or more
}

// Worked case: the dripping peer sends about 10 bytes a second, far under 1024 per 1-second
// window, so the stalled and first dripping cases fail on the window. With a 1-byte minimum every
// window passes, but 4000 bytes at 10 bytes/s would take 400 s, far past the 1.5 s total.
INSTANTIATE_TEST_SUITE_P(
    Limits, SlowFetch,
    ::testing::Values(
        // Nothing after the head: fewer than 1024 bytes within the window.
        SlowCase{"stalled", "x/stall", FetchLimits{1024, 1.0, 60.0, 65536.0}},
        SlowCase{"dripping_below_the_window", "x/drip", FetchLimits{1024, 1.0, 60.0, 65536.0}},
        // Each window sees a byte, but the whole group takes too long.
        SlowCase{"dripping_past_the_total", "x/drip", FetchLimits{1, 1.0, 1.5, 1e9}}),
    [](const auto& info) { return std::string(info.param.name); });

// The interrupt callback throws once 500 ms have passed. fetch_ranges must call it at least every
// 100 ms while the peer stalls, so the exception escapes within 0.7 s, and the session must still
// serve the next fetch.
TEST(Fetch, InterruptStopsAStalledGroupAtTheNextStep) {
  S3Location loc = fixture_location("x/stall");
  loc.endpoint = s3_fixture().misbehaving_endpoint;
  FetchSession session;
  std::vector<TileRequest> requests = requests_at({{0, 4000}});
  const auto start = std::chrono::steady_clock::now();
  // A local type that nothing else throws, so EXPECT_THROW catches only the callback's exception.
  struct Interrupted {};
  const auto interrupt = [&] {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500))
      throw Interrupted{};
  };
  EXPECT_THROW(fetch_ranges(loc, requests, &session, interrupt), Interrupted);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 0.5 + 0.2);  // steps of at most 100 ms
  // The session is still sound for the next fetch.
  S3Location good = fixture_location("pattern.bin");
  requests = requests_at({{10, 20}});
  fetch_ranges(good, requests, &session);
  expect_pattern("pattern.bin", requests[0]);
}

// The endpoint is a closed port, so any request actually sent would fail. Empty input and
// zero-length requests must leave every request unfailed and without data.
TEST(Fetch, OnlySparseOrNoRequestsSendNothing) {
  S3Location loc = fixture_location("pattern.bin");
  loc.endpoint = "127.0.0.1:" + std::to_string(closed_port());
  std::vector<TileRequest> none;
  fetch_ranges(loc, none);
  std::vector<TileRequest> sparse = requests_at({{0, 0}, {0, 0}});
  fetch_ranges(loc, sparse);
  for (const TileRequest& r : sparse) EXPECT_TRUE(r.failed == 0 && r.data.empty());
}

}  // namespace
