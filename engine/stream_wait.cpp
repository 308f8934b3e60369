#include "engine/stream_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/cuda_check.h"
#include "engine/run_team.h"

namespace {

constexpr auto kFirstBackOff = std::chrono::microseconds(20);
constexpr auto kLongestBackOff = std::chrono::microseconds(1000);

// Asks until `ask` says anything but not-ready; `between` runs after every
// unanswered ask (a few hundred microseconds apart at most).
template <class Ask, class Between>
cudaError_t ask_until_ready(Ask ask, Between between) {
  auto back_off = kFirstBackOff;
  for (;;) {
    const cudaError_t code = ask();
    if (code != cudaErrorNotReady) return code;
    between();
    std::this_thread::sleep_for(back_off);
    back_off = std::min(back_off * 2, kLongestBackOff);
  }
}

}  // namespace

void wait_for_stream(cudaStream_t stream) {
  check_cuda(ask_until_ready([&] { return cudaStreamQuery(stream); }, check_cancelled));
}

void wait_for_event(cudaEvent_t event) {
  check_cuda(ask_until_ready([&] { return cudaEventQuery(event); }, check_cancelled));
}

void drain_stream(cudaStream_t stream) {
  if (stream) (void)ask_until_ready([&] { return cudaStreamQuery(stream); }, [] {});
}
