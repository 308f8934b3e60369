// Chunk streaming: the queue between a background run and its consumer, and
// the producer threads behind Chain::iter_begin.
#include <atomic>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/chunk_queue.h"
#include "pipeline/chain.h"

void ChunkQueue::push(Chunk chunk) {
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return cancelled || done || chunks.size() < size_t(max_chunks); });
  if (cancelled) throw StreamCancelled();
  chunks.push_back(std::move(chunk));
  cv.notify_all();
}

void ChunkQueue::finish(std::exception_ptr run_error) {
  std::lock_guard<std::mutex> lock(mutex);
  error = run_error;
  done = true;
  cv.notify_all();
}

bool ChunkQueue::pop(Chunk& out) {
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return !chunks.empty() || done; });
    if (chunks.empty()) {
      if (!error || error_delivered) return false;
      error_delivered = true;
      failure = error;
    } else {
      out = std::move(chunks.front());
      chunks.pop_front();
      cv.notify_all();
      return true;
    }
  }
  std::rethrow_exception(failure);
}

void ChunkQueue::cancel() {
  std::lock_guard<std::mutex> lock(mutex);
  cancelled = true;
  cv.notify_all();
}

namespace {

struct Producer {
  std::shared_ptr<ChunkQueue> queue;
  std::shared_ptr<std::atomic<bool>> finished;
  std::thread thread;
};

// Running and finished producers. Never destroyed: a thread still running at
// process exit (outside an interpreter) must not be destroyed joinable.
struct ProducerRegistry {
  std::mutex mutex;
  std::list<Producer> producers;
};

ProducerRegistry& registry() {
  static ProducerRegistry* instance = new ProducerRegistry();
  return *instance;
}

// Joins the threads of producers that have ended. Caller holds the mutex.
void reap_finished(ProducerRegistry& reg) {
  for (auto it = reg.producers.begin(); it != reg.producers.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = reg.producers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::shared_ptr<ChunkQueue> Chain::iter_begin(int buf_chunks) const {
  if (buf_chunks < 1)
    throw std::runtime_error("iter_begin: buf_chunks must be at least 1: " + std::to_string(buf_chunks));
  auto queue = std::make_shared<ChunkQueue>();
  queue->max_chunks = buf_chunks;
  auto finished = std::make_shared<std::atomic<bool>>(false);

  ProducerRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reap_finished(reg);
  Producer producer;
  producer.queue = queue;
  producer.finished = finished;
  producer.thread = std::thread([chain = *this, queue, finished] {
    std::exception_ptr failure;
    try {
      chain.execute(nullptr, nullptr, queue, false);
    } catch (const StreamCancelled&) {
      // The consumer went away: the stream just ends.
    } catch (...) {
      failure = std::current_exception();
    }
    queue->finish(failure);
    finished->store(true);
  });
  reg.producers.push_back(std::move(producer));

  // The consumer's handle: when its last owner lets go, the stream is
  // cancelled so that a producer nobody reads from stops at its next chunk.
  return std::shared_ptr<ChunkQueue>(queue.get(), [queue](ChunkQueue* q) { q->cancel(); });
}

void shutdown_streams() {
  ProducerRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (Producer& p : reg.producers) p.queue->cancel();
  for (Producer& p : reg.producers) p.thread.join();
  reg.producers.clear();
}
