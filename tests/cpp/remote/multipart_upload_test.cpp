// Objects written with the uploader to the TLS storage server (signatures
// checked) and read back with the native reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/fetch_ranges.h"
#include "remote/multipart_upload.h"
#include "s3_fixture.h"

namespace {

// One MiB, the unit in which part sizes are checked below.
constexpr size_t kMiB = size_t(1) << 20;

// Deterministic bytes with values 0 to 250 and a period of 251, which does not divide 5 MiB. A
// part placed at the wrong offset therefore reads back as different bytes, and distinct seeds give
// distinct objects.
std::vector<uint8_t> bytes_of(size_t size, unsigned seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t((i * 13 + seed) % 251);
  return out;
}

// Bytes [offset, offset + length) of the object at `location`, or the reason
// the read failed.
std::string read_back(const S3Location& location, uint64_t offset, uint64_t length) {
  std::vector<TileRequest> requests(1);
  requests[0].offset = offset;
  requests[0].length = length;
  fetch_ranges(location, requests);
  // A failed read returns text beginning "failed: ", so an EXPECT_EQ against the expected bytes
  // prints the reason.
  if (requests[0].failed) return "failed: " + requests[0].reason;
  return std::string(requests[0].data.begin(), requests[0].data.end());
}

std::string slice(const std::vector<uint8_t>& v, size_t offset, size_t length) {
  return std::string(v.begin() + offset, v.begin() + offset + length);
}

// Places an object with a single part and an empty callback, so nothing interrupts it.
void put_object(const S3Location& location, const std::vector<uint8_t>& body) {
  MultipartUpload upload(location, {});
  upload.upload_part(body.data(), body.size());
  upload.complete();
}

// Offset 5 MiB - 10 with length 1010 spans the join: the last 10 bytes of the 5 MiB first part and
// all 1000 bytes of the second.
TEST(MultipartUpload, PartsAreJoinedInOrder) {
  const S3Location location = fixture_location("uploads/two parts.bin");
  const std::vector<uint8_t> body = bytes_of(5 * kMiB + 1000, 1);
  {
    MultipartUpload upload(location, {});
    upload.upload_part(body.data(), 5 * kMiB);
    upload.upload_part(body.data() + 5 * kMiB, 1000);
    upload.complete();
  }
  EXPECT_EQ(read_back(location, 0, 100), slice(body, 0, 100));
  EXPECT_EQ(read_back(location, 5 * kMiB - 10, 1010), slice(body, 5 * kMiB - 10, 1010));
}

// An upload that throws from its callback during the second part, and one whose parts are all sent
// but complete() is never called, must both leave the earlier 4000-byte object readable unchanged.
TEST(MultipartUpload, AnUploadStoppedOrLeftUnfinishedLeavesTheEarlierObject) {
  const S3Location location = fixture_location("uploads/kept.bin");
  const std::vector<uint8_t> earlier = bytes_of(4000, 2);
  put_object(location, earlier);
  const std::vector<uint8_t> body = bytes_of(5 * kMiB + 1000, 3);
  {  // stopped while its second part is under way
    bool stop = false;
    MultipartUpload upload(location, [&] {
      if (stop) throw std::runtime_error("interrupted");
    });
    upload.upload_part(body.data(), 5 * kMiB);
    stop = true;
    EXPECT_THROW(upload.upload_part(body.data() + 5 * kMiB, 1000), std::runtime_error);
  }
  {  // every part sent, never completed
    MultipartUpload upload(location, {});
    upload.upload_part(body.data(), body.size());
  }
  EXPECT_EQ(read_back(location, 0, 4000), slice(earlier, 0, 4000));
}

TEST(MultipartUpload, ARefusalCarriesTheStoresReply) {
  S3Location location = fixture_location("uploads/refused.bin");
  location.secret_access_key = "not the secret";
  try {
    // The failure comes from the constructor, so creating an upload already contacts the store,
    // and the wrong secret is rejected there.
    MultipartUpload upload(location, {});
    FAIL() << "the store accepted a wrong signature";
  } catch (const UploadFailure& failure) {
    EXPECT_EQ(std::string(failure.what()), "HTTP 403");
    EXPECT_EQ(failure.status, 403);
    EXPECT_NE(failure.reply.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
  }
}

// Each size needs parts of at least 5 MiB, a whole number of MiB, and at most 10000 parts by
// ceiling division. For 5 << 40 bytes this forces parts of at least 525 MiB, since 10000 parts of
// 524 MiB hold less.
TEST(UploadPartBytes, KeepEveryObjectWithinTheStoresPartLimits) {
  for (const uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(8 * kMiB), uint64_t(1) << 36,
                              uint64_t(80) << 30, uint64_t(5) << 40}) {
    const uint64_t part = upload_part_bytes(size);
    EXPECT_GE(part, 5 * kMiB) << size;
    EXPECT_EQ(part % kMiB, 0u) << size;
    EXPECT_LE((size + part - 1) / part, 10000u) << size;
  }
}

}  // namespace
