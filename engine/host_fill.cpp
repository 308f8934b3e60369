/*
 * Zeroes and copies large host buffers by cutting them into 4 MiB pieces that a dynamic OpenMP
 * loop hands out, so the first touches of fresh pages are spread over the cores. A buffer of under
 * two pieces is done in one call on the calling thread.
 */
#include "engine/host_fill.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t kPieceBytes = uint64_t(4) << 20;

// Runs piece(begin, size) over bytes in pieces of kPieceBytes, on several
// cores when there are several pieces.
template <class Piece>
void for_each_piece(uint64_t bytes, Piece piece) {
  // Rounds up: 9 MiB gives three pieces, and the min below cuts the last one to 1 MiB.
  const int64_t pieces = int64_t((bytes + kPieceBytes - 1) / kPieceBytes);
  if (pieces < 2) {
    if (bytes != 0) piece(0, bytes);
    return;
  }
  // There are never more threads than pieces or processors.
  const int threads = int(std::min<int64_t>(pieces, std::max(1, omp_get_num_procs())));
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  for (int64_t i = 0; i < pieces; ++i) {
    const uint64_t begin = uint64_t(i) * kPieceBytes;
    piece(begin, std::min(kPieceBytes, bytes - begin));
  }
}
}  // namespace

void zero_host_memory(void* p, uint64_t bytes) {
  auto* base = static_cast<unsigned char*>(p);
  for_each_piece(bytes, [base](uint64_t begin, uint64_t size) { std::memset(base + begin, 0, size); });
}

void copy_host_memory(void* dst, const void* src, uint64_t bytes) {
  auto* to = static_cast<unsigned char*>(dst);
  const auto* from = static_cast<const unsigned char*>(src);
  for_each_piece(bytes, [to, from](uint64_t begin, uint64_t size) {
    std::memcpy(to + begin, from + begin, size);
  });
}
