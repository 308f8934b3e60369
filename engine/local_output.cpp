#include "engine/local_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include "engine/run_team.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"

namespace {

namespace fs = std::filesystem;

// mkostemp's template tail, after a leading dot and the file's own name.
constexpr const char* kSiblingSuffix = ".gridvane-XXXXXX";
constexpr size_t kSiblingSuffixSize = 16;

std::string os_reason(int error) { return std::string(": ") + std::strerror(error); }

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The longest file name the folder takes.
size_t name_limit(const std::string& dir) {
  errno = 0;
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? size_t(limit) : size_t(NAME_MAX);
}

// `name` cut to at most `bytes` bytes, never inside a UTF-8 sequence.
std::string cut_name(const std::string& name, size_t bytes) {
  if (name.size() <= bytes) return name;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// Makes the hidden sibling of `final_path` with the mode bits of the file it
// replaces; its name, "." + the file's name + ".gridvane-XXXXXX", is shortened
// where it would pass the folder's name limit or PATH_MAX. Returns its path,
// or "" with errno set when none can be made.
std::string make_sibling(const std::string& final_path, mode_t mode) {
  const fs::path target(final_path);
  const std::string dir = target.parent_path().string();
  const std::string name = target.filename().string();
  const std::string folder = dir.empty() ? "." : dir;
  const size_t overhead = 1 + kSiblingSuffixSize;
  const size_t limit = name_limit(folder);
  const size_t path_room = size_t(PATH_MAX) - 1;
  const size_t dir_part = dir.empty() ? 0 : dir.size() + 1;
  if (limit <= overhead || path_room <= dir_part + overhead) {
    errno = ENAMETOOLONG;
    return "";
  }
  const size_t budget = std::min(limit - overhead, path_room - dir_part - overhead);
  std::string pattern =
      (dir.empty() ? std::string() : dir + "/") + "." + cut_name(name, budget) + kSiblingSuffix;
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return "";
  // The finished file keeps the permissions of the one it replaces.
  ::fchmod(fd, mode & 07777);
  ::close(fd);
  return pattern;
}

// The path a chain of links ends at, for a link whose end does not exist yet.
std::string link_end(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next.string() : (fs::path(path).parent_path() / next).string();
  }
  return path;
}

bool write_all(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= size_t(n);
    offset += n;
  }
  return true;
}

// Whether `file_name`, listed with the file `name` in its folder, belongs to
// it alone. A raster that GDAL can open by itself is one only as the file's
// overview (.ovr, or .aux beside it) or mask: any other (a raster a VRT
// reads, whatever its name) is a file of its own.
bool own_sidecar(const std::string& name, const std::string& stem, const std::string& file_name,
                 const char* path) {
  for (const std::string& own : {name + ".ovr", name + ".msk", stem + "aux"})
    if (EQUAL(file_name.c_str(), own.c_str())) return true;
  return GDALIdentifyDriver(path, nullptr) == nullptr;
}

}  // namespace

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string private_temp_base() {
  const char* base = CPLGetConfigOption("CPL_TMPDIR", nullptr);
  if (!base || !*base) base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

std::string make_private_dir() {
  std::string pattern = private_temp_base() + "/gridvane-XXXXXX";
  if (!::mkdtemp(pattern.data())) return "";
  return pattern;
}

std::vector<std::string> dataset_sidecars(const std::string& path) {
  std::vector<std::string> sidecars;
  FirstGdalFailure quiet;  // a file GDAL cannot open simply has none
  GDALAllRegister();
  GDALDatasetUniquePtr ds = open_dataset_readonly(path.c_str());
  if (!ds) return sidecars;
  const CPLStringList files(ds->GetFileList(), TRUE);
  ds.reset();
  const fs::path own(path);
  const std::string name = own.filename().string();
  const size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".";
  for (int i = 0; i < files.size(); ++i) {
    const fs::path file(files[i]);
    const std::string file_name = file.filename().string();
    // Only the file's own sidecars: a VRT also lists the rasters it reads.
    if (file.parent_path() != own.parent_path() || file_name == name ||
        file_name.rfind(stem, 0) != 0 || !own_sidecar(name, stem, file_name, files[i]))
      continue;
    struct stat st;
    if (::lstat(files[i], &st) == 0 && !S_ISDIR(st.st_mode)) sidecars.push_back(files[i]);
  }
  return sidecars;
}

LocalOutputTarget::LocalOutputTarget(const std::string& path)
    : display_(path), final_path_(path), write_path_(path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A new file: through a dangling link it is made where the link points,
    // and only that file is removed if the run fails.
    created_ = errno == ENOENT;
    if (created_) final_path_ = write_path_ = link_end(path);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;  // a device, FIFO or folder: GDAL decides

  // A link is written through, as GDAL would: the result goes to its target.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) final_path_ = resolved;
  sidecars_ = dataset_sidecars(final_path_);

  const std::string sibling = make_sibling(final_path_, st.st_mode);
  if (!sibling.empty()) {
    mode_ = Mode::sibling;
    write_path_ = sibling;
    return;
  }
  const int sibling_error = errno;
  // No file can be added beside it: the result is made elsewhere and copied
  // in once complete, if the file itself takes writes.
  final_fd_ = ::open(final_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (final_fd_ < 0) throw std::runtime_error("Cannot create output: " + path + os_reason(errno));
  const std::string folder = fs::path(final_path_).parent_path().string();
  if (!sidecars_.empty() && ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    ::close(final_fd_);
    final_fd_ = -1;
    throw std::runtime_error("Cannot create output: " + path + ": its sidecar " +
                             sidecars_.front() + " could not be removed" + os_reason(error));
  }
  temp_dir_ = make_private_dir();
  if (temp_dir_.empty()) {
    ::close(final_fd_);
    final_fd_ = -1;
    throw std::runtime_error("Cannot create output: " + path + os_reason(sibling_error));
  }
  mode_ = Mode::elsewhere;
  write_path_ = temp_dir_ + "/output.tif";
}

LocalOutputTarget::~LocalOutputTarget() {
  if (final_fd_ >= 0) ::close(final_fd_);
  switch (mode_) {
    case Mode::in_place:
      // Only a regular file this run made: a device such as /dev/null stays.
      if (!done_ && created_ && is_regular_file(write_path_)) ::unlink(write_path_.c_str());
      break;
    case Mode::sibling:
      if (!done_) ::unlink(write_path_.c_str());
      break;
    case Mode::elsewhere:
      ::unlink(write_path_.c_str());
      ::rmdir(temp_dir_.c_str());
      break;
  }
}

void LocalOutputTarget::commit() {
  switch (mode_) {
    case Mode::in_place:
      break;
    case Mode::sibling:
      if (::rename(write_path_.c_str(), final_path_.c_str()) != 0)
        throw std::runtime_error("Write failed: " + display_ + os_reason(errno));
      break;
    case Mode::elsewhere:
      check_interrupt();  // the last moment at which the file is still as it was
      copy_into_final();
      break;
  }
  done_ = true;
  remove_sidecars();
}

void LocalOutputTarget::copy_into_final() {
  const int in = ::open(write_path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || ::fstat(in, &st) != 0) {
    const int error = errno;
    if (in >= 0) ::close(in);
    throw std::runtime_error("Write failed: " + display_ + os_reason(error));
  }
  const off_t size = st.st_size;
  auto fail = [&](int error) {
    ::close(in);
    throw std::runtime_error("Write failed: " + display_ + os_reason(error));
  };
#ifdef __linux__
  // Blocks reserved past the end leave the file's size and bytes as they
  // are: a disk too full for the result refuses here, before any change.
  if (size > 0 && ::fallocate(final_fd_, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
    fail(errno);
#endif
  std::vector<char> buffer(size_t(1) << 20);
  for (off_t offset = 0; offset < size;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n == 0 ? EIO : errno);
    if (!write_all(final_fd_, buffer.data(), size_t(n), offset)) fail(errno);
    offset += n;
  }
  if (::ftruncate(final_fd_, size) != 0) fail(errno);
  ::close(in);
  if (::close(final_fd_) != 0) {
    final_fd_ = -1;
    throw std::runtime_error("Write failed: " + display_ + os_reason(errno));
  }
  final_fd_ = -1;
}

void LocalOutputTarget::remove_sidecars() {
  // After the result is in place: a failure up to here left the old file
  // and its sidecars together.
  std::string failed;
  int error = 0;
  for (const std::string& sidecar : sidecars_) {
    if (sidecar == write_path_ || sidecar == final_path_) continue;
    if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT && failed.empty()) {
      failed = sidecar;
      error = errno;
    }
  }
  if (!failed.empty())
    throw std::runtime_error("Output written, but the replaced file's sidecar " + failed +
                             " could not be removed" + os_reason(error));
}

void LocalOutputTarget::rethrow_named() const {
  try {
    throw;
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    if (write_path_ == display_ || text.find(write_path_) == std::string::npos) throw;
    throw std::runtime_error(replace_all(text, write_path_, display_));
  }
}
