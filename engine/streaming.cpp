// Chunk streaming: the queue between a background run and its consumer, and
// the producer threads behind Chain::iter_begin.
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "engine/chunk_queue.h"
#include "engine/forked_process.h"
#include "engine/run_team.h"
#include "pipeline/chain.h"
#include "pipeline/remote_store.h"

namespace {
constexpr auto kInterruptPoll = std::chrono::milliseconds(100);
}  // namespace

void ChunkQueue::push(Chunk chunk) {
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return cancelled || done || chunks.size() < size_t(max_chunks); });
  if (cancelled) throw RunCancelled();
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
    if (interrupted) throw std::runtime_error(kInterruptedStream);
    // The process id is asked for only when the consumer would wait.
    if (chunks.empty() && !done && producer_process != 0 && producer_process != getpid()) {
      throw std::runtime_error(
          std::string("Cannot read this stream in this process: it was forked after the stream's "
                      "run started, and the run stayed in the process it was forked from; ") +
          kSpawnRemedy + ".");
    }
    // The interrupt test may run Python code: never with the mutex held.
    while (!cv.wait_for(lock, kInterruptPoll, [&] { return !chunks.empty() || done; })) {
      lock.unlock();
      try {
        check_interrupt();
      } catch (...) {
        {
          std::lock_guard<std::mutex> relock(mutex);
          interrupted = true;
        }
        cancel();
        throw;
      }
      lock.lock();
    }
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
  std::deque<Chunk> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    dropped.swap(chunks);
    cv.notify_all();
  }
}

namespace {

// What the registry needs to cancel and join a producer; the queue itself
// (with its chunks) belongs to the consumer and the producer's run.
struct Producer {
  std::weak_ptr<ChunkQueue> queue;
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
  // The store, credentials and limits are the caller's, taken now, not when
  // the producer gets to them.
  std::shared_ptr<const CallStore> store = pin_call_store(path);
  auto queue = std::make_shared<ChunkQueue>();
  queue->max_chunks = buf_chunks;
  queue->producer_process = getpid();
  auto finished = std::make_shared<std::atomic<bool>>(false);

  ProducerRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reap_finished(reg);
  Producer producer;
  producer.queue = queue;
  producer.finished = finished;
  producer.thread = std::thread([chain = *this, queue, finished, store]() mutable {
    std::exception_ptr failure;
    {
      // GDAL's errors of the whole run stay on this thread; it never runs
      // the interrupt test, which needs the interpreter.
      RunScope run(&queue->cancelled, false);
      try {
        RemoteStoreScope call_store(chain.path, store);
        chain.execute(nullptr, nullptr, queue, false);
      } catch (const RunCancelled&) {
        // The consumer went away: the stream just ends.
      } catch (...) {
        failure = std::current_exception();
      }
    }
    queue->finish(failure);
    queue.reset();  // a finished stream is the consumer's alone
    finished->store(true);
  });
  reg.producers.push_back(std::move(producer));

  // When the consumer's last owner lets go, the stream is cancelled so that
  // a producer nobody reads from stops within its current chunk.
  return std::shared_ptr<ChunkQueue>(queue.get(), ConsumerRelease{queue});
}

void shutdown_streams() {
  ProducerRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (Producer& p : reg.producers)
    if (std::shared_ptr<ChunkQueue> queue = p.queue.lock()) queue->cancel();
  for (Producer& p : reg.producers) p.thread.join();
  reg.producers.clear();
}
