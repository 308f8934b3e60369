#pragma once
// Bounded FIFO of finished row chunks between a streaming run and its consumer.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

struct Chunk {
  std::vector<float> data;  // height x width, row-major
  int32_t width = 0;
  int32_t height = 0;
  int32_t y_offset = 0;
};

inline constexpr const char* kInterruptedStream = "ChunkQueue.next: the stream was interrupted";

struct ChunkQueue {
  std::deque<Chunk> chunks;
  std::mutex mutex;
  std::condition_variable cv;  // both directions: room for producers, chunks for the consumer
  bool done = false;
  int32_t max_chunks = 0;
  // Set once the consumer is gone (read without the mutex by the run's
  // cancellation tests): waiting producers wake and the run stops.
  std::atomic<bool> cancelled{false};
  // The failure of the run, delivered once after the chunks finished before it.
  std::exception_ptr error;
  bool error_delivered = false;
  // The process whose thread produces the chunks (0: none yet). A process
  // forked from it has a copy of the queue but not the producer.
  pid_t producer_process = 0;
  // Set when an interrupt stopped the stream inside pop(): what arrived
  // before it is not the whole result, so the stream never ends quietly.
  bool interrupted = false;

  // Producer side: waits for room, then appends. Throws RunCancelled when
  // the consumer has gone away.
  void push(Chunk chunk);
  // Producer side, once when the run has ended (error empty on success).
  void finish(std::exception_ptr run_error);
  // Consumer side: waits for a chunk. Returns false once the stream has ended
  // and the queue is empty; rethrows a failed run's error on the first such
  // call. While it waits it runs the interrupt test (engine/run_team.h) at
  // least every 100 ms; an interrupt cancels the stream and is rethrown, and
  // every later call throws kInterruptedStream. In a process forked from the
  // producer's, once the chunks copied with the fork are taken, it throws
  // instead of waiting for a producer that is not there.
  bool pop(Chunk& out);
  // Consumer side: drops the queued chunks, wakes every waiter and makes
  // later pushes throw; the producer's run stops at its next test.
  void cancel();
};

// The consumer's hold on a stream's queue (the deleter of the pointer that
// iter_begin returns): when its last copy goes, the stream is cancelled and
// the queue is let go, so it goes with its chunks as soon as the producer has
// let go too.
struct ConsumerRelease {
  std::shared_ptr<ChunkQueue> queue;
  void operator()(ChunkQueue*) {
    queue->cancel();
    queue.reset();
  }
};

// Cancels every stream whose producer is still running and joins the
// producer threads; called at interpreter exit.
void shutdown_streams();
