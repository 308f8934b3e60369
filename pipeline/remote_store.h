#pragma once
// The GDAL half of a call on a remote source: the store resolved once
// (remote/s3_location.h), on the caller's thread, is handed to GDAL as
// thread-local config options, and GDAL's messages are kept for the call's
// own exception instead of reaching standard error. The process environment
// is never changed.
#include <gdal_priv.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remote/s3_location.h"

// The store of one call: the endpoint, region, credentials and TLS settings
// taken from the environment and the shared AWS files when the call was made
// (bucket and key empty), and the config options GDAL reads it through.
struct StoreMessages;

struct CallStore {
  S3Location settings;
  bool usable = false;  // the settings passed check_s3_location
  std::vector<std::pair<std::string, std::string>> gdal_options;
  // Set when a thread of the call (a run's team thread) refused a switch of
  // endpoint or region: the scope that owns the store forgets GDAL's cached
  // state at its end, as it does for a switch refused on its own thread.
  mutable std::atomic<bool> switch_refused{false};
};

// Every S3 path GDAL may read on the way to `path`: s3_paths_within(path),
// and for a VRT (inline XML, or a file that is no remote object itself) the
// S3 paths named anywhere in its text and in the VRT files it names.
std::vector<std::string> s3_references(const std::string& path);

// Refuses a path any of whose S3 references (s3_references) check_s3_location
// refuses under the current call's store, before GDAL or libcurl sees it.
void check_remote_path(const std::string& path);

// The current call's store, or resolved now; its S3 references checked
// (check_remote_path's refusals). For an entry that runs on another thread
// after it returns: resolve on the caller's thread, run under it there.
std::shared_ptr<const CallStore> pin_call_store(const std::string& path);

// For a thread whose GDAL messages go to a handler of its own (a run's team
// thread): when `message` is GDAL's S3 handler announcing that it follows a
// reply to another endpoint or region, the thread's next request fails
// before it connects, and the call that owns the store forgets GDAL's cached
// state at its end. True when it was such a message.
bool refuse_store_switch(int error_class, const char* message);

// While it lives on a thread, every call on that thread runs under one store:
// GDAL's S3 and HTTP settings are the store's (path-style addressing, so no
// bucket name ever becomes a host; the run's time limits; bounded retries; no
// redirect or region switch followed), or, when the environment names no
// usable store and `path` refers to no S3 object, settings under which GDAL
// reaches no host at all. A scope inside another one on the same thread, or
// on a thread that took its caller's config options (a run's team), keeps the
// outer call's store. For a path with S3 references GDAL's messages are kept
// here. Throws check_remote_path's refusals.
class RemoteStoreScope {
 public:
  explicit RemoteStoreScope(const std::string& path);
  // With a store resolved earlier, on a thread that may not run the
  // interrupt test (a stream's producer).
  RemoteStoreScope(const std::string& path, std::shared_ptr<const CallStore> pinned);
  ~RemoteStoreScope();
  RemoteStoreScope(const RemoteStoreScope&) = delete;
  RemoteStoreScope& operator=(const RemoteStoreScope&) = delete;

  bool active() const { return active_; }
  const S3Location& location() const { return location_; }
  // ": " + why GDAL failed (an S3 reply as "Code: Message", else the first
  // failure kept here, else GDAL's last message on this thread), or "".
  std::string reason_suffix() const;

  // What GDAL said during the call (GDAL's error handler, remote opens).
  StoreMessages& messages() { return *messages_; }

 private:
  void enter(const std::string& path, std::shared_ptr<const CallStore> pinned,
             bool interruptible);

  bool active_ = false;
  bool owner_ = false;  // set the options of this thread
  bool handler_ = false;
  bool was_interruptible_ = false;
  std::shared_ptr<const CallStore> store_;
  S3Location location_;
  RemoteStoreScope* outer_ = nullptr;
  std::vector<std::pair<std::string, std::string>> saved_;  // previous values
  std::vector<std::string> unset_;                          // options that had none
  std::shared_ptr<StoreMessages> messages_;
};

// The interrupt test of remote opens (Ctrl-C): what it throws leaves the open.
// The module sets it once at import; an empty test never stops.
void set_remote_interrupt_test(std::function<void()> test);

// open_dataset_readonly(gdal_path) under the current call's store. On the
// thread that made a call on an S3 path (never a run's team or a stream's
// producer) GDAL's open runs on a thread of its own while this one runs the
// interrupt test every 50 ms: a store that never answers holds the call only
// until Ctrl-C, and the abandoned open ends within the store's time limits,
// closing what it opened. What GDAL said is kept in the current scope.
GDALDatasetUniquePtr open_remote_dataset(const std::string& gdal_path);

// The location of `path` (its first S3 reference) for the current call: the
// current call's store with the path's bucket and key (checked).
S3Location call_s3_location(const std::string& path);

// The config options that make GDAL's /vsis3/ address `location` as the
// native reader does (path-style always), with the time limits of the native
// reader or the user's GDAL_HTTP_* ones where those are stricter.
std::vector<std::pair<std::string, std::string>> gdal_store_options(const S3Location& location);

// "Code: Message" of an S3 error reply (<Error><Code>, <Error><Message>), or
// "" when the text holds no such reply.
std::string s3_reply_reason(const std::string& reply);

// A GDAL message fit for an exception: an S3 reply in it is cut down to its
// code and message, and the current call's credentials are scrubbed
// (scrub_credentials).
std::string clean_gdal_message(const std::string& message);
