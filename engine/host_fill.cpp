#include "engine/host_fill.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t kPieceBytes = uint64_t(4) << 20;
}  // namespace

void zero_host_memory(void* p, uint64_t bytes) {
  auto* base = static_cast<unsigned char*>(p);
  const int64_t pieces = int64_t((bytes + kPieceBytes - 1) / kPieceBytes);
  if (pieces < 2) {
    std::memset(base, 0, bytes);
    return;
  }
  const int threads = int(std::min<int64_t>(pieces, std::max(1, omp_get_num_procs())));
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  for (int64_t i = 0; i < pieces; ++i) {
    const uint64_t begin = uint64_t(i) * kPieceBytes;
    std::memset(base + begin, 0, std::min(kPieceBytes, bytes - begin));
  }
}
