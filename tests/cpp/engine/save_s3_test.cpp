// save_s3's temporary GeoTIFF: written in strips that each test for an
// interrupt, and gone on every way out.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "engine_fixture.h"
#include "engine/run_team.h"

namespace {

class SaveS3Test : public EngineTest {};

// Bytes of the temporary GeoTIFF in `spool`, or -1 while there is none.
long long temporary_bytes(const std::string& spool) {
  // Checks each entry directly under `spool` for a `gridvane.tif` inside it and returns the size
  // of the first one found. Plain files in `spool` fail the stat and are passed over.
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    struct stat st;
    const std::string tif = entry.path().string() + "/gridvane.tif";
    if (::stat(tif.c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

// The hook interrupts at the first test that finds the temporary GeoTIFF on disk. The size seen at
// that moment must still be well short of the whole result, so the strips must test for an
// interrupt while the file is being written, not only after it is done.
TEST_F(SaveS3Test, AnInterruptStopsTheTemporaryWriteBeforeTheResultIsInIt) {
  // Noise: the output does not shrink much under DEFLATE. Four strips of rows.
  const std::string src = raster("noise.tif", 1024, 2000, 1, {"TILED=YES"},
                                 [](int, int x, int y) {
                                   // A multiply, xor and modulo of the coordinates gives values
                                   // that vary from pixel to pixel, so the file size grows roughly
                                   // with the rows written.
                                   return float((uint32_t(x) * 2654435761u ^ uint32_t(y) *
                                                 40503u) % 1000003u);
                                 });
  const std::string whole = file("whole.tif");
  // The full result written locally sets the size that `seen` is measured against.
  open_chain(src)->algebra("B1")->save_local(whole, false);
  struct stat st;
  ASSERT_EQ(::stat(whole.c_str(), &st), 0);
  const long long whole_bytes = st.st_size;

  const std::string spool = file("spool");
  std::filesystem::create_directory(spool);
  // Points the temporary directory at `spool` so that `temporary_bytes` can find the file. The
  // option is cleared at the end so that later runs do not write into this test's directory.
  CPLSetConfigOption("CPL_TMPDIR", spool.c_str());
  long long seen = -1;
  set_interrupt_test([&] {
    seen = temporary_bytes(spool);
    if (seen >= 0) throw std::runtime_error("interrupted");
  });
  std::string message;
  try {
    open_chain(src)->algebra("B1")->save_s3(file("copy.tif"), false);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  set_interrupt_test(nullptr);
  CPLSetConfigOption("CPL_TMPDIR", nullptr);
  EXPECT_EQ(message, "interrupted");
  // For example, if `whole_bytes` is 8,000,000 then `seen` must be below 2,000,000, which is less
  // than one of the four strips.
  EXPECT_LT(seen, whole_bytes / 4) << "the whole result was written before the first test";
  EXPECT_TRUE(std::filesystem::is_empty(spool)) << "the temporary GeoTIFF was left behind";
  EXPECT_FALSE(std::filesystem::exists(file("copy.tif")));
}

TEST_F(SaveS3Test, AnInterruptAnywhereLeavesAnExistingLocalDestinationAsItWas) {
  const std::string src = raster("src.tif", 300, 1200, 1, {"TILED=YES"});
  const std::string out = file("existing.tif");
  const std::string earlier = "an earlier file";
  const auto contents = [&] {
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::ofstream(out, std::ios::binary) << earlier;
  int stopped = 0;
  // Run k throws at its k-th interrupt test. This goes on until a run has fewer tests than `nth`
  // and finishes, so every test point of one save is hit once.
  for (int nth = 1; nth < 1000; ++nth) {
    int calls = 0;
    set_interrupt_test([&] {
      // `calls` starts at 0 for each run, so `nth` counts tests within a single save.
      if (++calls == nth) throw std::runtime_error("interrupted");
    });
    bool finished = false;
    std::string message;
    try {
      open_chain(src)->algebra("B1 * 2")->save_s3(out, false);
      finished = true;
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    set_interrupt_test(nullptr);
    if (finished) break;
    ++stopped;
    EXPECT_EQ(message, "interrupted") << "at test " << nth;
    // This stops at the first run that changed the destination, because later runs would only
    // repeat the failure.
    ASSERT_EQ(contents(), earlier) << "changed by an interrupt at test " << nth;
  }
  EXPECT_GT(stopped, 3) << "the strips and the copy test for an interrupt";
  const std::vector<float> written = read_band(out);
  ASSERT_EQ(written.size(), size_t(300) * 1200);
  // The last pixel of the last row shows that the finishing run wrote the whole result, including
  // its final strip.
  EXPECT_EQ(written[size_t(1199) * 300 + 299], 2 * default_pixel(1, 299, 1199));
}

}  // namespace
