#pragma once
// A GDAL virtual file system, "/vsigated/" + a real path, that counts the
// bytes read through it and, once armed, holds every read after the first
// `threshold` bytes until it is opened: a run's reads can be caught in the
// middle of their chunks, deterministically. A read that ends short (past the
// end of a truncated file) is never held, and is noted.
#include <cpl_vsi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

class GatedFiles {
 public:
  static GatedFiles& instance() {
    static GatedFiles* files = new GatedFiles();  // GDAL keeps the handler for the process
    return *files;
  }
  static std::string path(const std::string& real) { return kPrefix + real; }

  // Holds reads once `threshold` more bytes have been read, but never those
  // of the thread `exempt` nor those that start before the file offset
  // `from` (a header read at the start of every chunk, say).
  void arm(uint64_t threshold, std::thread::id exempt = std::thread::id(), uint64_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = 0;
    threshold_ = threshold;
    exempt_ = exempt;
    from_ = from;
    armed_ = true;
    held_ = false;
    short_read_ = false;
  }
  // Waits until a read is held (false after the time-out).
  bool wait_until_held(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
  }
  // Waits until a read has ended short (false after the time-out).
  bool wait_until_short_read(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return short_read_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  uint64_t bytes_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  static constexpr const char* kPrefix = "/vsigated/";

  GatedFiles() {
    VSIFilesystemPluginCallbacksStruct* cb = VSIAllocFilesystemPluginCallbacksStruct();
    cb->pUserData = this;
    // GDAL hands the callbacks the name without the prefix: the real path.
    cb->open = [](void*, const char* name, const char* access) -> void* {
      if (std::strchr(access, 'w') || std::strchr(access, 'a') || std::strchr(access, '+'))
        return nullptr;
      return VSIFOpenL(name, "rb");
    };
    cb->stat = [](void*, const char* name, VSIStatBufL* stat, int flags) {
      return VSIStatExL(name, stat, flags);
    };
    cb->tell = [](void* f) { return VSIFTellL(static_cast<VSILFILE*>(f)); };
    cb->seek = [](void* f, vsi_l_offset offset, int whence) {
      return VSIFSeekL(static_cast<VSILFILE*>(f), offset, whence);
    };
    cb->eof = [](void* f) { return VSIFEofL(static_cast<VSILFILE*>(f)); };
    cb->close = [](void* f) { return VSIFCloseL(static_cast<VSILFILE*>(f)); };
    cb->read = [](void* f, void* buffer, size_t size, size_t count) {
      VSILFILE* file = static_cast<VSILFILE*>(f);
      const vsi_l_offset at = VSIFTellL(file);
      const size_t n = VSIFReadL(buffer, size, count, file);
      instance().count(n * size, n < count, at);
      return n;
    };
    VSIInstallPluginHandler(kPrefix, cb);
    VSIFreeFilesystemPluginCallbacksStruct(cb);
  }

  void count(uint64_t n, bool ended_short, uint64_t at) {
    std::unique_lock<std::mutex> lock(mutex_);
    bytes_ += n;
    if (ended_short) {
      short_read_ = true;
      changed_.notify_all();
      return;
    }
    if (!armed_ || bytes_ < threshold_ || at < from_ || std::this_thread::get_id() == exempt_)
      return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !armed_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t bytes_ = 0;
  uint64_t threshold_ = 0;
  uint64_t from_ = 0;
  bool armed_ = false;
  bool held_ = false;
  bool short_read_ = false;
  std::thread::id exempt_;
};
