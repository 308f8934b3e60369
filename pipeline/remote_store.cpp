#include "pipeline/remote_store.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <cpl_vsi_error.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "pipeline/gdal_handles.h"
#include "remote/fetch_ranges.h"
#include "remote/scrub_credentials.h"
#include "remote/sigv4.h"

namespace {

thread_local RemoteStoreScope* innermost = nullptr;
// The store the calls of this thread run under, while a scope lives on it.
thread_local std::shared_ptr<const CallStore> thread_store;

// A thread that takes its caller's config options (a run's team) finds the
// caller's store through this option.
constexpr char kStoreMarker[] = "GRIDVANE_CALL_STORE";
// A proxy libcurl refuses before it connects anywhere: set once a reply tried
// to move the call to another endpoint or region, so GDAL's next request of
// the call fails instead of going there.
constexpr char kRefusedProxy[] = "gridvane-refused://redirect-not-followed.invalid";
// Where GDAL's S3 requests go when no store is usable: nowhere.
constexpr char kNoStoreEndpoint[] = "127.0.0.1:0";

// GDAL's own requests of a run are a few MiB at most; their total time limit
// allows that much at the native reader's slowest accepted rate.
constexpr double kGdalRequestBytes = 4.0 * 1024 * 1024;
constexpr long kConnectSeconds = 10;  // as the native reader's
constexpr long kMaxRetries = 3;
constexpr double kMaxRetryDelaySeconds = 5.0;

// A VRT file larger than this is not one a person wrote; it is not scanned.
constexpr vsi_l_offset kMaxVrtBytes = 64 * 1024 * 1024;
constexpr int kMaxVrtDepth = 8;

std::mutex registry_mutex;
std::map<std::string, std::weak_ptr<const CallStore>> registry;
uint64_t next_store_id = 1;
std::string last_fingerprint;  // of the store GDAL's caches were filled under

std::function<void()> remote_interrupt_test;
std::mutex interrupt_test_mutex;
thread_local bool thread_interruptible = false;

}  // namespace

// What GDAL said during a call, for its message.
struct StoreMessages {
  std::string region;        // the call's, for a region reply's message
  std::string reply_reason;  // a refused redirect or region switch, or a reply in a failure
  std::string store_reply;   // the first error reply of the store, as "Code: Message"
  std::string first_failure;
  std::string vsi_message;   // an open's VSI and CPL last messages, from its own thread
  std::string last_message;

  void keep(int error_class, const char* message);
  void take(const StoreMessages& other);
};

namespace {

void CPL_STDCALL keep_store_message(CPLErr error_class, CPLErrorNum, const char* message) {
  try {
    static_cast<StoreMessages*>(CPLGetErrorHandlerUserData())->keep(error_class, message);
  } catch (...) {
    // Nothing may leave into GDAL's C code; the message is lost.
  }
}

std::string trimmed(std::string text) {
  const size_t end = text.find_last_not_of(" \r\n\t");
  text.erase(end == std::string::npos ? 0 : end + 1);
  const size_t begin = text.find_first_not_of(" \r\n\t");
  return begin == std::string::npos ? std::string() : text.substr(begin);
}

// A user's GDAL setting as a number, or `absent`.
double user_number(const char* name, double absent) {
  const char* value = CPLGetConfigOption(name, nullptr);
  if (!value || !*value) return absent;
  char* end = nullptr;
  const double number = std::strtod(value, &end);
  return end == value ? absent : number;
}

// A hash of every setting that decides what a store answers, so that GDAL's
// caches filled under other settings are never read. The secrets stay here.
std::string store_fingerprint(const S3Location& loc, bool usable) {
  const std::string text = std::string(usable ? "1" : "0") + '\n' + loc.endpoint + '\n' +
                           (loc.https ? "1" : "0") + '\n' + loc.region + '\n' +
                           loc.access_key_id + '\n' + loc.secret_access_key + '\n' +
                           loc.session_token + '\n' + loc.ca_file;
  return sha256_hex(text.data(), text.size());
}

// GDAL's cached object sizes, directory listings, blocks and per-bucket
// endpoints are dropped when the store differs from the last call's.
void forget_other_stores_reads(const std::string& fingerprint) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  if (fingerprint == last_fingerprint) return;
  VSICurlClearCache();
  last_fingerprint = fingerprint;
}

void forget_all_reads() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  VSICurlClearCache();
  last_fingerprint.clear();
}

std::vector<std::pair<std::string, std::string>> no_store_options() {
  return {
      {"AWS_S3_ENDPOINT", kNoStoreEndpoint}, {"AWS_HTTPS", "NO"},
      {"AWS_VIRTUAL_HOSTING", "FALSE"},      {"AWS_NO_SIGN_REQUEST", "YES"},
      {"AWS_ACCESS_KEY_ID", ""},             {"AWS_SECRET_ACCESS_KEY", ""},
      {"AWS_SESSION_TOKEN", ""},             {"CPL_AWS_AUTODETECT_EC2", "NO"},
      {"GDAL_HTTP_MAX_RETRY", "0"},
  };
}

std::shared_ptr<const CallStore> resolve_store() {
  auto store = std::make_shared<CallStore>();
  store->settings = parse_s3_location("");
  S3Location probe = store->settings;
  probe.bucket = "any-bucket";
  try {
    check_s3_location(probe);
    store->usable = true;
  } catch (const std::runtime_error&) {
    store->usable = false;  // refused when a path refers to S3 (check_s3_location)
  }
  store->gdal_options =
      store->usable ? gdal_store_options(store->settings) : no_store_options();
  return store;
}

// The store of the calls of this thread: the scope's, else the caller's
// through the marker option, else none.
std::shared_ptr<const CallStore> inherited_store() {
  if (thread_store) return thread_store;
  const char* id = CPLGetThreadLocalConfigOption(kStoreMarker, nullptr);
  if (!id) return nullptr;
  std::lock_guard<std::mutex> lock(registry_mutex);
  const auto it = registry.find(id);
  return it == registry.end() ? nullptr : it->second.lock();
}

S3Location locate(const CallStore& store, const std::string& s3_path) {
  S3Location loc = store.settings;
  split_s3_path(s3_path, loc.bucket, loc.key);
  loc.path_style = needs_path_style(loc);
  check_s3_location(loc);
  return loc;
}

// Whether reading `path` touches nothing but local files and memory.
bool is_local_path(const std::string& path) {
  if (path.find("://") != std::string::npos) return false;
  static const char* const kLocal[] = {"/vsimem/", "/vsizip/", "/vsigzip/", "/vsitar/",
                                       "/vsisubfile/"};
  for (size_t at = path.find("/vsi"); at != std::string::npos; at = path.find("/vsi", at + 1)) {
    bool local = false;
    for (const char* prefix : kLocal) local = local || path.compare(at, std::strlen(prefix), prefix) == 0;
    if (!local) return false;
  }
  return true;
}

std::string read_vrt_text(const std::string& path) {
  VSIStatBufL st;
  if (VSIStatL(path.c_str(), &st) != 0 || !VSI_ISREG(st.st_mode) || st.st_size > kMaxVrtBytes)
    return "";
  VSILFILE* f = VSIFOpenL(path.c_str(), "rb");
  if (!f) return "";
  // The head first: a raster is not read to learn that it is no VRT.
  char head[256];
  const size_t head_size = VSIFReadL(head, 1, sizeof head, f);
  const std::string start_text(head, head_size);
  const size_t start = start_text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  if (start == std::string::npos || start_text.compare(start, 11, "<VRTDataset") != 0) {
    VSIFCloseL(f);
    return "";
  }
  std::string text(size_t(st.st_size), '\0');
  VSIFSeekL(f, 0, SEEK_SET);
  const size_t got = VSIFReadL(text.data(), 1, text.size(), f);
  VSIFCloseL(f);
  text.resize(got);
  return text;
}

void add_references(const std::string& text, std::vector<std::string>& out) {
  for (std::string& p : s3_paths_within(text)) out.push_back(std::move(p));
}

// The S3 paths of a VRT's text: every value and attribute as the XML reader
// decodes them (entities included), and those of the VRT files it names.
void add_vrt_references(const std::string& text, const std::string& folder, int depth,
                        std::vector<std::string>& out);

void add_node_references(const CPLXMLNode* node, const std::string& folder, int depth,
                         std::vector<std::string>& out) {
  for (; node; node = node->psNext) {
    if (node->eType == CXT_Text && node->pszValue) add_references(node->pszValue, out);
    if (node->eType == CXT_Element && node->pszValue &&
        EQUAL(node->pszValue, "SourceFilename") && depth < kMaxVrtDepth) {
      const char* name = CPLGetXMLValue(node, nullptr, "");
      const bool relative = CPLTestBool(CPLGetXMLValue(node, "relativeToVRT", "0"));
      const std::string source =
          relative && !folder.empty() ? CPLFormFilename(folder.c_str(), name, nullptr) : name;
      if (s3_paths_within(source).empty() && is_local_path(source)) {
        const std::string nested = read_vrt_text(source);
        if (!nested.empty())
          add_vrt_references(nested, CPLGetPath(source.c_str()), depth + 1, out);
      }
    }
    if (node->eType == CXT_Element || node->eType == CXT_Attribute)
      add_node_references(node->psChild, folder, depth, out);
  }
}

void add_vrt_references(const std::string& text, const std::string& folder, int depth,
                        std::vector<std::string>& out) {
  CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
  CPLErrorStateBackuper state;
  CPLXMLTreeCloser tree(CPLParseXMLString(text.c_str()));
  if (tree) {
    add_node_references(tree.get(), folder, depth, out);
    return;
  }
  // Text GDAL cannot read as XML either: every occurrence, to its markup.
  for (std::string& p : s3_paths_within(text)) out.push_back(p.substr(0, p.find_first_of("<\"'")));
}

}  // namespace

std::vector<std::string> s3_references(const std::string& path) {
  std::vector<std::string> refs;
  const size_t start = path.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && path.compare(start, 11, "<VRTDataset") == 0) {
    add_vrt_references(path, "", 0, refs);
    return refs;
  }
  refs = s3_paths_within(path);
  if (refs.empty() && is_local_path(path)) {
    const std::string text = read_vrt_text(path);
    if (!text.empty()) add_vrt_references(text, CPLGetPath(path.c_str()), 0, refs);
  }
  return refs;
}

namespace {

// The store the current call runs under, or one resolved now.
std::shared_ptr<const CallStore> current_store() {
  std::shared_ptr<const CallStore> store = inherited_store();
  return store ? store : resolve_store();
}

// Refuses the first of `refs` the store's location rules refuse.
void check_references(const CallStore& store, const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) (void)locate(store, ref);
}

}  // namespace

void check_remote_path(const std::string& path) {
  const std::vector<std::string> refs = s3_references(path);
  if (!refs.empty()) check_references(*current_store(), refs);
}

std::shared_ptr<const CallStore> pin_call_store(const std::string& path) {
  std::shared_ptr<const CallStore> store = current_store();
  check_references(*store, s3_references(path));
  return store;
}

S3Location call_s3_location(const std::string& path) {
  const std::shared_ptr<const CallStore> store = current_store();
  const std::vector<std::string> refs = s3_paths_within(path);
  return locate(*store, refs.empty() ? path : refs.front());
}

std::vector<std::pair<std::string, std::string>> gdal_store_options(const S3Location& loc) {
  std::vector<std::pair<std::string, std::string>> options = {
      {"AWS_S3_ENDPOINT", loc.endpoint},
      {"AWS_HTTPS", loc.https ? "YES" : "NO"},
      // A bucket name never becomes a host, whatever wraps or names the path.
      {"AWS_VIRTUAL_HOSTING", "FALSE"},
      {"AWS_REGION", loc.region},
      {"AWS_DEFAULT_REGION", loc.region},
      {"AWS_NO_SIGN_REQUEST", loc.anonymous ? "YES" : "NO"},
      {"AWS_ACCESS_KEY_ID", loc.access_key_id},
      {"AWS_SECRET_ACCESS_KEY", loc.secret_access_key},
      {"AWS_SESSION_TOKEN", loc.session_token},
      // Never the instance metadata service: the store is the one resolved.
      {"CPL_AWS_AUTODETECT_EC2", "NO"},
      // GDAL says when a reply moves the call to another endpoint or region
      // only in its S3 debug messages (see StoreMessages::keep).
      {"CPL_DEBUG", "S3"},
      {"CPL_CURL_VERBOSE", "NO"},
  };
  if (!loc.ca_file.empty()) {
    // Every name GDAL may read the CA file under: one file for both halves.
    for (const char* name : {"GDAL_CURL_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"})
      options.emplace_back(name, loc.ca_file);
  }
  const FetchLimits limits = fetch_limits();
  // The native reader's limits, or the user's where those are stricter.
  const double low_speed_time =
      std::min(std::ceil(limits.window_seconds), user_number("GDAL_HTTP_LOW_SPEED_TIME", 1e9));
  const double low_speed_limit =
      std::max(std::ceil(double(limits.window_bytes) / std::max(1.0, limits.window_seconds)),
               user_number("GDAL_HTTP_LOW_SPEED_LIMIT", 0.0));
  const double timeout =
      std::min(std::ceil(limits.base_seconds + kGdalRequestBytes / limits.bytes_per_second),
               user_number("GDAL_HTTP_TIMEOUT", 1e9));
  const double connect = std::min(double(kConnectSeconds),
                                  user_number("GDAL_HTTP_CONNECTTIMEOUT", 1e9));
  const double retries = std::min(double(kMaxRetries), user_number("GDAL_HTTP_MAX_RETRY", 0.0));
  const double delay =
      std::min(kMaxRetryDelaySeconds, user_number("GDAL_HTTP_RETRY_DELAY", kMaxRetryDelaySeconds));
  const auto whole = [](double v) { return std::to_string(std::max(1L, std::lround(v))); };
  options.emplace_back("GDAL_HTTP_LOW_SPEED_TIME", whole(low_speed_time));
  options.emplace_back("GDAL_HTTP_LOW_SPEED_LIMIT", whole(low_speed_limit));
  options.emplace_back("GDAL_HTTP_TIMEOUT", whole(timeout));
  options.emplace_back("GDAL_HTTP_CONNECTTIMEOUT", whole(connect));
  options.emplace_back("GDAL_HTTP_MAX_RETRY", std::to_string(std::max(0L, std::lround(retries))));
  options.emplace_back("GDAL_HTTP_RETRY_DELAY", CPLSPrintf("%g", std::max(0.0, delay)));
  return options;
}

RemoteStoreScope::RemoteStoreScope(const std::string& path) { enter(path, nullptr, true); }

RemoteStoreScope::RemoteStoreScope(const std::string& path,
                                   std::shared_ptr<const CallStore> pinned) {
  enter(path, std::move(pinned), false);
}

void RemoteStoreScope::enter(const std::string& path, std::shared_ptr<const CallStore> pinned,
                             bool interruptible) {
  messages_ = std::make_shared<StoreMessages>();
  store_ = inherited_store();
  if (!store_) store_ = pinned ? std::move(pinned) : resolve_store();
  const std::vector<std::string> refs = s3_references(path);
  for (size_t i = 0; i < refs.size(); ++i) {
    const S3Location loc = locate(*store_, refs[i]);
    if (i == 0) location_ = loc;
  }
  messages_->region = location_.region;
  active_ = !refs.empty();

  // Only the first scope of a call on this thread sets GDAL's options; a
  // team's thread has its caller's already.
  owner_ = !thread_store && !CPLGetThreadLocalConfigOption(kStoreMarker, nullptr);
  if (owner_) {
    std::string id;
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      for (auto it = registry.begin(); it != registry.end();)
        it = it->second.expired() ? registry.erase(it) : std::next(it);
      id = std::to_string(next_store_id++);
      registry[id] = store_;
    }
    std::vector<std::pair<std::string, std::string>> options = store_->gdal_options;
    options.emplace_back(kStoreMarker, id);
    for (const auto& [name, value] : options) {
      // Without a handler of this scope, S3 debug texts would reach stderr.
      if (!active_ && name == "CPL_DEBUG") continue;
      const char* old = CPLGetThreadLocalConfigOption(name.c_str(), nullptr);
      if (old)
        saved_.emplace_back(name, old);
      else
        unset_.push_back(name);
      CPLSetThreadLocalConfigOption(name.c_str(), value.c_str());
    }
    forget_other_stores_reads(store_fingerprint(store_->settings, store_->usable));
    thread_store = store_;
    was_interruptible_ = thread_interruptible;
    thread_interruptible = interruptible;
  }
  if (active_) {
    VSIErrorReset();
    CPLPushErrorHandlerEx(keep_store_message, messages_.get());
    handler_ = true;
    outer_ = innermost;
    innermost = this;
  }
}

RemoteStoreScope::~RemoteStoreScope() {
  if (handler_) {
    innermost = outer_;
    CPLPopErrorHandler();
  }
  if (!owner_) return;
  // A redirect refused during the call leaves nothing GDAL would follow later.
  const char* proxy = CPLGetThreadLocalConfigOption("GDAL_HTTP_PROXY", nullptr);
  const bool tripped = (proxy && std::strcmp(proxy, kRefusedProxy) == 0) |
                       store_->switch_refused.exchange(false);
  bool had_proxy = false;
  for (const auto& [name, value] : saved_) {
    CPLSetThreadLocalConfigOption(name.c_str(), value.c_str());
    had_proxy = had_proxy || name == "GDAL_HTTP_PROXY";
  }
  for (const std::string& name : unset_) CPLSetThreadLocalConfigOption(name.c_str(), nullptr);
  if (tripped) {
    if (!had_proxy) CPLSetThreadLocalConfigOption("GDAL_HTTP_PROXY", nullptr);
    forget_all_reads();
  }
  thread_store.reset();
  thread_interruptible = was_interruptible_;
}

void set_remote_interrupt_test(std::function<void()> test) {
  std::lock_guard<std::mutex> lock(interrupt_test_mutex);
  remote_interrupt_test = std::move(test);
}

namespace {

// One open on a thread of its own; shared with it, so that an abandoned open
// still has what it writes to.
struct PendingOpen {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool abandoned = false;
  GDALDataset* dataset = nullptr;
  StoreMessages messages;
};

}  // namespace

GDALDatasetUniquePtr open_remote_dataset(const std::string& gdal_path) {
  std::function<void()> test;
  {
    std::lock_guard<std::mutex> lock(interrupt_test_mutex);
    test = remote_interrupt_test;
  }
  if (!thread_store || !thread_interruptible || !test || !innermost)
    return open_dataset_readonly(gdal_path.c_str());

  RemoteStoreScope& scope = *innermost;
  auto pending = std::make_shared<PendingOpen>();
  pending->messages.region = scope.messages().region;
  // The thread reads under this thread's settings (the store among them).
  const CPLStringList options(CPLGetThreadLocalConfigOptions(), TRUE);
  std::thread opener([pending, options, gdal_path]() {
    CPLSetThreadLocalConfigOptions(options.List());
    GDALDataset* dataset = nullptr;
    {
      CPLErrorHandlerPusher keep(keep_store_message, &pending->messages);
      dataset = open_dataset_readonly(gdal_path.c_str()).release();
      try {
        const char* vsi = VSIGetLastErrorMsg();
        if (vsi && *vsi) pending->messages.vsi_message = clean_gdal_message(vsi);
        const char* last = CPLGetLastErrorMsg();
        if (last && *last) pending->messages.last_message = clean_gdal_message(last);
      } catch (...) {
      }
    }
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->done = true;
      if (!pending->abandoned) {
        pending->dataset = dataset;
        dataset = nullptr;
      }
    }
    pending->done_signal.notify_all();
    if (dataset) GDALClose(dataset);  // nobody waits for it any more
    CPLSetThreadLocalConfigOptions(nullptr);
  });
  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->done) {
    if (pending->done_signal.wait_for(lock, std::chrono::milliseconds(50),
                                      [&] { return pending->done; }))
      break;
    lock.unlock();
    try {
      test();
    } catch (...) {
      lock.lock();
      pending->abandoned = true;
      lock.unlock();
      opener.detach();
      throw;
    }
    lock.lock();
  }
  lock.unlock();
  opener.join();
  scope.messages().take(pending->messages);
  if (!pending->dataset && !pending->messages.last_message.empty())
    CPLErrorSetState(CE_Failure, CPLE_AppDefined, pending->messages.last_message.c_str());
  return GDALDatasetUniquePtr(pending->dataset);
}

bool refuse_store_switch(int error_class, const char* message) {
  if (error_class != CE_Debug || !message) return false;
  if (!std::strstr(message, "Switching to endpoint ") &&
      !std::strstr(message, "Switching to region "))
    return false;
  // GDAL's next request on this thread fails before it connects anywhere.
  CPLSetThreadLocalConfigOption("GDAL_HTTP_PROXY", kRefusedProxy);
  if (const std::shared_ptr<const CallStore> store = inherited_store()) store->switch_refused = true;
  return true;
}

void StoreMessages::keep(int error_class, const char* message) {
  if (!message) return;
  if (error_class == CE_Debug) {
    // GDAL's S3 handler follows a PermanentRedirect or TemporaryRedirect to
    // the endpoint the reply names, and an AuthorizationHeaderMalformed
    // reply to its region, again and again. Neither is followed: the next
    // request of the call fails before it connects.
    if (refuse_store_switch(error_class, message)) {
      const char* endpoint = std::strstr(message, "Switching to endpoint ");
      const char* region = std::strstr(message, "Switching to region ");
      if (reply_reason.empty()) {
        const std::string where = clean_gdal_message(
            (endpoint ? endpoint + std::strlen("Switching to endpoint ")
                      : region + std::strlen("Switching to region ")));
        reply_reason = endpoint ? "the store redirected the request to " + where +
                                       ", another endpoint than the one configured; not followed"
                                 : "the store asked for the request to be signed for region " +
                                       where + " instead of " + region +
                                       "; set AWS_DEFAULT_REGION";
        if (!store_reply.empty()) reply_reason = store_reply + " (" + reply_reason + ")";
      }
      return;
    }
    // The store's error replies reach the handler only as S3 debug texts;
    // what GDAL raises keeps the message alone, without the code.
    const char* xml = std::strstr(message, "<Error>");
    if (!xml) xml = std::strstr(message, "<?xml");
    if (xml && store_reply.empty()) store_reply = clean_gdal_message(s3_reply_reason(xml));
    return;
  }
  // Warnings and other debug texts (request headers among them) are dropped.
  if (error_class < CE_Failure) return;
  const size_t xml = std::string(message).find('<');
  if (xml != std::string::npos && reply_reason.empty())
    reply_reason = clean_gdal_message(s3_reply_reason(message + xml));
  if (first_failure.empty()) first_failure = clean_gdal_message(message);
}

void StoreMessages::take(const StoreMessages& other) {
  for (auto [mine, theirs] : {std::pair{&reply_reason, &other.reply_reason},
                              std::pair{&store_reply, &other.store_reply},
                              std::pair{&first_failure, &other.first_failure},
                              std::pair{&vsi_message, &other.vsi_message},
                              std::pair{&last_message, &other.last_message}})
    if (mine->empty()) *mine = *theirs;
}

std::string RemoteStoreScope::reason_suffix() const {
  const StoreMessages& m = *messages_;
  std::string reason = m.reply_reason.empty() ? m.store_reply : m.reply_reason;
  if (reason.empty()) {
    // GDAL's S3 handler puts a refusal's message here, and only a "not
    // recognized" in CPLError.
    const char* vsi = VSIGetLastErrorMsg();
    reason = m.vsi_message.empty() && vsi && *vsi ? clean_gdal_message(vsi) : m.vsi_message;
  }
  if (reason.empty()) reason = m.first_failure;
  if (reason.empty()) {
    const char* last = CPLGetLastErrorMsg();
    reason = m.last_message.empty() && last && *last ? clean_gdal_message(last) : m.last_message;
  }
  return reason.empty() ? std::string() : ": " + reason;
}

std::string s3_reply_reason(const std::string& reply) {
  const size_t start = reply.find('<');
  if (start == std::string::npos) return "";
  // A reply that is not XML says nothing; the parser's complaint stays here.
  CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
  CPLErrorStateBackuper state;
  CPLXMLTreeCloser tree(CPLParseXMLString(reply.c_str() + start));
  if (!tree) return "";
  const CPLXMLNode* error = CPLGetXMLNode(tree.get(), "=Error");
  if (!error) return "";
  const std::string code = CPLGetXMLValue(error, "Code", "");
  const std::string message = CPLGetXMLValue(error, "Message", "");
  if (code.empty()) return message;
  return message.empty() ? code : code + ": " + message;
}

std::string clean_gdal_message(const std::string& message) {
  std::string text = message;
  const size_t xml = text.find('<');
  if (xml != std::string::npos) {
    // Only the reply's code and message survive; the rest of a reply
    // (strings to sign, canonical requests, key ids) never does.
    const std::string reply = s3_reply_reason(text.substr(xml));
    text = trimmed(text.substr(0, xml));
    if (!reply.empty()) text = text.empty() ? reply : text + " " + reply;
  }
  if (const RemoteStoreScope* s = innermost)
    text = scrub_credentials(text, s->location());
  else if (const std::shared_ptr<const CallStore> store = inherited_store())
    text = scrub_credentials(text, store->settings);
  return trimmed(text);
}
