#pragma once
// Where save_local writes, and how the finished file takes the caller's path
// without the file it replaces ever being lost or left stale.
#include <string>
#include <vector>

// An existing regular file (a link is followed to it) is never written in
// place while the run goes on:
// - the run writes a hidden sibling in the same folder (its name shortened to
//   fit the folder's name limit), renamed over the file once complete;
// - where no sibling can be made (a folder the caller may not add to) but the
//   file itself takes writes, the run writes into a private temporary folder
//   and the complete result is copied into the file, its space reserved
//   first so that a full disk is found before the file changes;
// - otherwise the call is refused with the reason before anything is touched.
// Once the result is in place, the replaced file's sidecars that GDAL lists
// for it (external overviews, .aux.xml statistics, masks, world files) are
// removed, as GDAL's own Create over an existing file does. A new path is
// written in place (through a dangling link, at the path it names), and so is
// anything that is not a regular file (a device, a FIFO, a directory), which
// GDAL then accepts or refuses. What the run created is removed unless it was
// committed; nothing else is.
// `text` with every `from` replaced by `to`: messages name the caller's
// path, never a temporary one that is gone by then.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// The folder private temporary files go under: CPL_TMPDIR, else TMPDIR, else /tmp.
std::string private_temp_base();
// A new folder there that only this process can write, under a name no other
// process can predict; "" (errno set) when none can be made.
std::string make_private_dir();

class LocalOutputTarget {
 public:
  // Throws "Cannot create output: " + path + the reason when the file can be
  // neither replaced safely nor written.
  explicit LocalOutputTarget(const std::string& path);
  ~LocalOutputTarget();
  LocalOutputTarget(const LocalOutputTarget&) = delete;
  LocalOutputTarget& operator=(const LocalOutputTarget&) = delete;

  // The path GDAL creates and the run writes.
  const std::string& write_path() const { return write_path_; }

  // Puts the complete file written at write_path() at the caller's path and
  // removes the replaced file's stale sidecars. Throws "Write failed: " +
  // path + the reason; a failed copy into the file is found before it starts
  // where the file system can reserve space.
  void commit();

  // Rethrows the exception being handled, with the write path in its text
  // replaced by the caller's path (an exception that does not name it is
  // rethrown as it is, its type kept). Call it only inside a catch block.
  [[noreturn]] void rethrow_named() const;

 private:
  enum class Mode { in_place, sibling, elsewhere };
  Mode mode_ = Mode::in_place;
  std::string display_;     // the caller's path, for messages
  std::string final_path_;  // the file that ends up holding the result
  std::string write_path_;
  std::string temp_dir_;   // the private folder of Mode::elsewhere
  int final_fd_ = -1;      // Mode::elsewhere: the file, opened for writing
  bool created_ = false;   // Mode::in_place: the path did not exist before
  bool done_ = false;
  std::vector<std::string> sidecars_;

  void copy_into_final();
  void remove_sidecars();
};

// The files beside `path` that GDAL lists as belonging to it (overviews,
// .aux.xml, masks, world files): those in its folder whose names start with
// its name up to the last dot and a dot, never `path` itself nor a raster it
// reads (a VRT's sources, which are rasters of their own). Empty when
// GDAL cannot open it. GDAL's messages stay with the call.
std::vector<std::string> dataset_sidecars(const std::string& path);
