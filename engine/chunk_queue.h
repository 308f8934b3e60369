#pragma once
// Bounded FIFO of finished row chunks between a streaming run and its consumer.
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

struct ChunkQueue {
  std::deque<Chunk> chunks;
  std::mutex mutex;
  std::condition_variable cv;  // both directions: room for producers, chunks for the consumer
  bool done = false;
  int32_t max_chunks = 0;
  // Set once the consumer is gone: waiting producers wake and their run stops.
  bool cancelled = false;
  // The failure of the run, delivered once after the chunks finished before it.
  std::exception_ptr error;
  bool error_delivered = false;

  // Producer side: waits for room, then appends. Throws StreamCancelled when
  // the consumer has gone away, so the run stops at its next chunk.
  void push(Chunk chunk);
  // Producer side, once when the run has ended (error empty on success).
  void finish(std::exception_ptr run_error);
  // Consumer side: waits for a chunk. Returns false once the stream has ended
  // and the queue is empty; rethrows a failed run's error on the first such call.
  bool pop(Chunk& out);
  // Consumer side: wakes every waiter and makes later pushes throw.
  void cancel();
};

// Thrown into a producing worker whose consumer has gone away.
struct StreamCancelled : std::runtime_error {
  StreamCancelled() : std::runtime_error("stream cancelled") {}
};

// Cancels every stream whose producer is still running and joins the
// producer threads; called at interpreter exit.
void shutdown_streams();
