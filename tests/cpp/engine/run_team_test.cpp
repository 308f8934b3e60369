// What every run shares: GDAL's errors kept off the process-wide handler,
// cancellation that reaches into a chunk's reads, interrupts seen by the
// caller, and streams whose consumer goes away.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/globals.h"
#include "engine/run_team.h"
#include "engine_fixture.h"
#include "failing_allocations.h"
#include "gated_file.h"

namespace {

// GDAL's process-wide handler, replaced for a test: records the thread of each call.
class ProcessWideHandler {
 public:
  ProcessWideHandler() {
    clear();
    previous_ = CPLSetErrorHandler(&record);
  }
  ~ProcessWideHandler() { CPLSetErrorHandler(previous_); }
  static std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex());
    return calls();
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    calls().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::thread::id>& calls() {
    static std::vector<std::thread::id> c;
    return c;
  }
  static void CPL_STDCALL record(CPLErr, CPLErrorNum, const char*) {
    std::lock_guard<std::mutex> lock(mutex());
    calls().push_back(std::this_thread::get_id());
  }
  CPLErrorHandler previous_;
};

class RunTest : public EngineTest {
 protected:
  void TearDown() override {
    set_interrupt_test(nullptr);
    GatedFiles::instance().open();
    EngineTest::TearDown();
  }
  // 16 MB in one-row strips: every chunk is read in many small reads.
  std::string large_striped() {
    return raster("large.tif", 1024, 4096, 1, {"BLOCKYSIZE=1"});
  }
  static uint64_t file_bytes(const std::string& path) { return std::filesystem::file_size(path); }
  // A one-chunk-buffer stream over large_striped() whose workers are all
  // held inside their reads, no chunk delivered yet; total_ is the file's size.
  std::shared_ptr<ChunkQueue> stream_held_in_its_reads() {
    const std::string src = large_striped();
    total_ = file_bytes(src);
    // Below the bytes of any one chunk (two or more per worker of at most 11).
    GatedFiles::instance().arm(total_ / 32);
    auto queue = open_chain(GatedFiles::path(src))->algebra("B1")->iter_begin(1);
    EXPECT_TRUE(GatedFiles::instance().wait_until_held());
    return queue;
  }
  uint64_t total_ = 0;
};

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST_F(RunTest, GdalErrorsOfARunNeverReachTheProcessWideHandler) {
  const std::string src = raster("cut.tif", 512, 512, 1, {"TILED=YES", "BLOCKXSIZE=64",
                                                           "BLOCKYSIZE=64", "COMPRESS=DEFLATE"});
  std::filesystem::resize_file(src, std::filesystem::file_size(src) / 2);
  ProcessWideHandler handler;

  // Workers' reads, the caller's share included.
  const std::string read = message_of([&] { open_chain(src)->algebra("B1")->to_memory(false); });
  EXPECT_EQ(read.rfind("Read failed: " + src + ", band 1: ", 0), 0u) << read;
  EXPECT_GT(read.size(), ("Read failed: " + src + ", band 1: ").size()) << "GDAL's reason follows";
  EXPECT_TRUE(ProcessWideHandler::threads().empty());

  // A neighbourhood run with fewer chunks than cores reads each chunk on
  // several threads of its own.
  const std::string focal =
      message_of([&] { open_chain(src)->focal("mean", 1, "square", 1)->to_memory(false); });
  EXPECT_EQ(focal.rfind("Read failed: " + src + ", band 1: ", 0), 0u) << focal;
  EXPECT_NE(focal.find("TIFFReadEncodedTile() failed"), std::string::npos) << focal;
  EXPECT_TRUE(ProcessWideHandler::threads().empty());

  // A stream's producer, from opening the source on.
  const std::string missing = file("missing.tif");
  auto queue = open_chain(missing)->algebra("B1")->iter_begin(1);
  Chunk chunk;
  const std::string not_found = ": No such file or directory";
  EXPECT_EQ(message_of([&] { queue->pop(chunk); }), "Cannot open: " + missing + not_found);
  EXPECT_TRUE(ProcessWideHandler::threads().empty());

  // Nor do those of the metadata read before a run, on the caller's thread.
  EXPECT_EQ(message_of([&] { open_chain(missing)->algebra("B1")->to_memory(false); }),
            "Cannot open: " + missing + not_found);
  EXPECT_TRUE(ProcessWideHandler::threads().empty());

  // Outside any call the caller's errors still reach the handler.
  CPLError(CE_Failure, CPLE_AppDefined, "outside any call");
  const std::vector<std::thread::id> threads = ProcessWideHandler::threads();
  ASSERT_FALSE(threads.empty());
  for (std::thread::id id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(RunTest, PartsOfAChunkKeepGdalErrorsAndRethrowTheFirstFailure) {
  ProcessWideHandler handler;
  std::atomic<int> ran{0};
  const std::string failure = message_of([&] {
    run_chunks(2, 1, [&](int32_t, int32_t) {
      run_parts(5, [&](int32_t i) {
        CPLError(CE_Failure, CPLE_AppDefined, "part %d", int(i));
        ++ran;
        if (i == 3) throw std::runtime_error("part 3 failed");
      });
    });
  });
  EXPECT_EQ(failure, "part 3 failed");
  EXPECT_EQ(ran.load(), 5) << "every part runs to its end or its failure";
  EXPECT_TRUE(ProcessWideHandler::threads().empty());
}

// However many of the helpers start before a thread (or the room for one)
// cannot be had, every part runs once and the helpers are joined.
TEST_F(RunTest, PartsWhoseThreadsCannotStartRunOnTheCaller) {
  constexpr int kParts = 6;
  for (const int allowed : {0, 1, 2, 3, 5}) {
    std::vector<std::atomic<int>> runs(kParts);
    std::exception_ptr error;
    {
      RunScope run;  // run_parts joins it, and allocates nothing of its own for it
      FailingAllocations fail(allowed);
      try {
        run_parts(kParts, [&](int32_t i) { ++runs[size_t(i)]; });
      } catch (...) {
        error = std::current_exception();
      }
    }
    EXPECT_FALSE(error) << "with " << allowed << " allocations allowed";
    for (int i = 0; i < kParts; ++i)
      EXPECT_EQ(runs[size_t(i)].load(), 1) << "part " << i << ", " << allowed << " allowed";
  }
}

TEST_F(RunTest, EveryThreadOfARunSeesTheCallersGdalSettingsOnlyDuringIt) {
  // A remote source's store reaches GDAL as settings of the caller's thread:
  // the team's threads and a chunk's parts read the same, and keep nothing.
  const char* const name = "GRIDVANE_TEST_STORE_SETTING";
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto record = [&] {
    const char* value = CPLGetConfigOption(name, "unset");
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(value);
  };
  CPLSetThreadLocalConfigOption(name, "the-store");
  run_chunks(4, 16, [&](int32_t, int32_t) {
    record();
    run_parts(3, [&](int32_t) { record(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // every worker takes a chunk
  });
  CPLSetThreadLocalConfigOption(name, nullptr);
  ASSERT_EQ(seen.size(), 16u * 4u);
  for (const std::string& value : seen) EXPECT_EQ(value, "the-store");

  seen.clear();
  run_chunks(4, 16, [&](int32_t, int32_t) {
    record();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  for (const std::string& value : seen) EXPECT_EQ(value, "unset");
}

TEST_F(RunTest, AFailedChunkLetsTheChunksAlreadyRunningReachTheStream) {
  struct Workers {
    int32_t saved = max_workers;
    ~Workers() { max_workers = saved; }
  } restore;
  max_workers = 4;
  const int width = 256, height = 1024;
  // Values that do not compress: the tiles fill the file, so the cut falls
  // among them and not in the header.
  const PixelFn noise = [](int, int x, int y) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return float(h ^ (h >> 15)) / 4294967296.0f;
  };
  const std::string src =
      raster("cut.tif", width, height, 1,
             {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE"}, noise);
  const std::vector<float> reference = read_band(src);
  const uint64_t size = file_bytes(src);
  // The cut lies within the first half of the rows, which the first chunk
  // of each of the four workers covers at most.
  std::filesystem::resize_file(src, size * 3 / 10);

  // The readable chunks are held in their tile reads (the header, which
  // every chunk reads again, lies in the first 4 KB) until a chunk past the
  // cut has failed; they were all taken before it, chunks being handed out
  // in order.
  GatedFiles& gate = GatedFiles::instance();
  gate.arm(size / 20, std::thread::id(), 4096);
  auto queue = open_chain(GatedFiles::path(src))->algebra("B1")->iter_begin(8);
  ASSERT_TRUE(gate.wait_until_short_read());
  ASSERT_TRUE(gate.wait_until_held());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the failure is held by now
  gate.open();

  std::vector<int32_t> delivered;
  int32_t chunk_rows = 0;
  Chunk chunk;
  const std::string failure = message_of([&] {
    while (queue->pop(chunk)) {
      delivered.push_back(chunk.y_offset);
      chunk_rows = std::max(chunk_rows, chunk.height);
      ASSERT_EQ(chunk.width, width);
      const std::vector<float> expected(reference.begin() + size_t(chunk.y_offset) * width,
                                        reference.begin() +
                                            size_t(chunk.y_offset + chunk.height) * width);
      EXPECT_EQ(chunk.data, expected) << "rows from " << chunk.y_offset;
    }
  });
  EXPECT_EQ(failure.rfind("Read failed: " + GatedFiles::path(src), 0), 0u) << failure;
  ASSERT_FALSE(delivered.empty()) << "the readable chunks were lost";
  std::sort(delivered.begin(), delivered.end());
  for (size_t i = 0; i < delivered.size(); ++i)
    EXPECT_EQ(delivered[i], int32_t(i) * chunk_rows) << "a chunk before the cut is missing";
  EXPECT_FALSE(queue->pop(chunk)) << "the failure is raised once";
}

TEST_F(RunTest, ADroppedFinishedQueueGoesWithItsChunks) {
  const std::string src = raster("src.tif", 64, 256, 1, {"BLOCKYSIZE=8"});
  auto queue = open_chain(src)->algebra("B1")->iter_begin(1000);
  ConsumerRelease* release = std::get_deleter<ConsumerRelease>(queue);
  ASSERT_NE(release, nullptr);
  const std::weak_ptr<ChunkQueue> inner = release->queue;
  for (int i = 0; i < 6000; ++i) {  // until the producer has finished (at most a minute)
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      if (queue->done) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    ASSERT_TRUE(queue->done);
    ASSERT_FALSE(queue->chunks.empty());
  }
  queue.reset();
  for (int i = 0; i < 6000 && !inner.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(inner.expired()) << "the queue outlived its last consumer";
}

TEST_F(RunTest, ADroppedRunningStreamStopsItsReadsWithinTheirChunks) {
  auto queue = stream_held_in_its_reads();
  queue.reset();
  GatedFiles::instance().open();
  shutdown_streams();
  EXPECT_LT(GatedFiles::instance().bytes_read(), total_ / 2)
      << "the reads went on after the stream was dropped";
}

TEST_F(RunTest, AnInterruptStopsTheRunWithinItsChunksAndIsWhatItThrows) {
  const std::string src = large_striped();
  const uint64_t total = file_bytes(src);
  const std::string out = file("out.tif");
  const std::function<void(const std::string&)> runs[] = {
      [](const std::string& path) { open_chain(path)->algebra("B1")->to_memory(false); },
      [&out](const std::string& path) { open_chain(path)->algebra("B1")->save_local(out, false); },
  };
  for (const auto& run : runs) {
    // The other workers are held in their reads past the threshold; the
    // caller reads on and, once the threshold has passed, finds Ctrl-C
    // pending. Only when the caller tests again (the run is cancelled by
    // then) are the others let go.
    GatedFiles& gate = GatedFiles::instance();
    gate.arm(total / 8, std::this_thread::get_id());
    bool delivered = false;
    set_interrupt_test([&] {
      if (gate.bytes_read() < total / 8) return;
      if (delivered) {
        gate.open();
        return;
      }
      delivered = true;
      throw std::runtime_error("interrupted");
    });
    EXPECT_EQ(message_of([&] { run(GatedFiles::path(src)); }), "interrupted");
    set_interrupt_test(nullptr);
    gate.open();
    EXPECT_LT(gate.bytes_read(), total / 2);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(RunTest, AnInterruptWhileWaitingForAChunkCancelsTheStream) {
  auto queue = stream_held_in_its_reads();
  set_interrupt_test([] { throw std::runtime_error("interrupted"); });
  Chunk chunk;
  EXPECT_EQ(message_of([&] { queue->pop(chunk); }), "interrupted");
  set_interrupt_test(nullptr);
  GatedFiles::instance().open();
  // The stream never ends as a finished one does, and its producer stops.
  EXPECT_EQ(message_of([&] { queue->pop(chunk); }), kInterruptedStream);
  for (bool done = false; !done; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    done = queue->done;
  }
  EXPECT_EQ(message_of([&] { queue->pop(chunk); }), kInterruptedStream);
  EXPECT_LT(GatedFiles::instance().bytes_read(), total_ / 2);
}

TEST_F(RunTest, AScopeOnTheCallersThreadGivesARunWithoutATeamTheSameRules) {
  ProcessWideHandler handler;
  EXPECT_NO_THROW(check_cancelled());  // outside a run
  {
    RunScope run;
    CPLError(CE_Failure, CPLE_AppDefined, "inside the run");
    EXPECT_EQ(gdal_reason(), ": inside the run");
    EXPECT_NO_THROW(check_cancelled());
    GDALRasterIOExtraArg extra = cancellable_read_arg();
    ASSERT_NE(extra.pfnProgress, nullptr);
    EXPECT_TRUE(extra.pfnProgress(0.5, "", extra.pProgressData));
    set_interrupt_test([] { throw std::runtime_error("interrupted"); });
    EXPECT_FALSE(extra.pfnProgress(0.5, "", extra.pProgressData)) << "a read goes on";
    EXPECT_EQ(message_of([] { check_cancelled(); }), "interrupted");
    set_interrupt_test(nullptr);
  }
  EXPECT_TRUE(ProcessWideHandler::threads().empty());
  CPLError(CE_Failure, CPLE_AppDefined, "after the run");
  EXPECT_EQ(ProcessWideHandler::threads().size(), 1u);

  std::atomic<bool> consumer_gone{false};
  {
    RunScope run(&consumer_gone, false);
    set_interrupt_test([] { throw std::runtime_error("interrupted"); });
    EXPECT_NO_THROW(check_cancelled()) << "a producer never runs the interrupt test";
    consumer_gone = true;
    EXPECT_THROW(check_cancelled(), RunCancelled);
    set_interrupt_test(nullptr);
  }
}

}  // namespace

namespace {

// A loopback listener that only counts the connections made to it.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 64);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  int port() const { return port_; }
  int connections() {
    int n = 0;
    for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(client);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST_F(RunTest, AStoreSwitchAnnouncedOnATeamThreadSendsNoRequestThere) {
  // GDAL's S3 handler announces in its debug messages that it follows a
  // reply to another endpoint; on any thread of a run, GDAL's next request
  // there must fail before it connects anywhere.
  CountingListener listener;
  const std::string url =
      "/vsicurl/http://127.0.0.1:" + std::to_string(listener.port()) + "/object.tif";
  CPLSetThreadLocalConfigOption("CPL_DEBUG", "S3");
  CPLSetThreadLocalConfigOption("GDAL_HTTP_MAX_RETRY", "0");
  CPLSetThreadLocalConfigOption("GDAL_HTTP_TIMEOUT", "1");  // the listener never answers
  const auto request = [&](int32_t chunk) {
    VSIStatBufL stat;
    (void)!VSIStatL((url + "?" + std::to_string(chunk)).c_str(), &stat);
  };
  run_chunks(4, 8, [&](int32_t chunk, int32_t) {
    CPLDebug("S3", "Switching to endpoint 127.0.0.1:%d", listener.port());
    request(chunk);
  });
  EXPECT_EQ(listener.connections(), 0);
  // Nothing of it stays on the team's threads: once the caller's own setting
  // is restored, as the call's store scope does at its end, requests go out.
  CPLSetThreadLocalConfigOption("GDAL_HTTP_PROXY", nullptr);
  run_chunks(4, 8, [&](int32_t chunk, int32_t) { request(100 + chunk); });
  CPLSetThreadLocalConfigOption("CPL_DEBUG", nullptr);
  CPLSetThreadLocalConfigOption("GDAL_HTTP_MAX_RETRY", nullptr);
  CPLSetThreadLocalConfigOption("GDAL_HTTP_TIMEOUT", nullptr);
  EXPECT_GT(listener.connections(), 0);
}
