/*
 * Checks StackChain, which opens a list of same-sized scenes, keeping their paths in files and
 * each scene's RasterInfo in infos with no ops yet. Its algebra and reproject builders return new
 * shared chains with one more op, leaving the chain they were called on unchanged. Refusals cover
 * an empty list, a size mismatch with scene 0, and a file that cannot be opened.
 */
#include <gtest/gtest.h>

#include "pipeline/chain.h"
#include "test_support.h"

class StackChainTest : public TempDirTest {
 protected:
  // Writes a one-band raster of the given size with TiffSpec's other defaults into the test's
  // directory and returns its path.
  std::string scene(const std::string& name, int width, int height) {
    TiffSpec layout;
    layout.width = width;
    layout.height = height;
    return tiff(name, layout);
  }
};

TEST_F(StackChainTest, ReadsEveryScene) {
  TiffSpec other;
  other.width = 100;
  other.height = 80;
  other.bands = 2;
  // The second scene has 2 bands but the same size, which is all the stack requires to match.
  const std::vector<std::string> files = {scene("a.tif", 100, 80), tiff("b.tif", other)};
  const StackChain stack(files);
  EXPECT_EQ(stack.files, files);
  ASSERT_EQ(stack.infos.size(), 2u);
  EXPECT_EQ(stack.infos[1].band_count, 2);
  EXPECT_TRUE(stack.ops.empty());
  EXPECT_EQ(StackChain({files[0]}).infos.size(), 1u);
}

TEST_F(StackChainTest, Refusals) {
  expect_runtime_error([] { StackChain(std::vector<std::string>{}); },
                       "open_stack: empty file list");
  const std::string a = scene("a.tif", 100, 80), b = scene("b.tif", 100, 80),
                    c = scene("c.tif", 100, 81), d = scene("d.tif", 99, 80);
  // Sizes are compared with scene 0 and reported as width x height with the scene's index.
  expect_runtime_error([&] { StackChain({a, b, c}); },
                       "open_stack: scene 2 size (100x81) differs from scene 0 (100x80). "
                       "Reproject first.");
  // d at index 1 is reported alone although c differs as well, so the first mismatch ends the
  // check.
  expect_runtime_error([&] { StackChain({a, d, c}); },
                       "open_stack: scene 1 size (99x80) differs from scene 0 (100x80). "
                       "Reproject first.");
  const std::string missing = file("missing.tif");
  // c still mismatches at index 1, yet the expected text is the open failure of the missing file
  // with the system's reason, so an unopenable file is reported ahead of any size mismatch.
  expect_runtime_error([&] { StackChain({a, c, missing}); }, "Cannot open: " + missing + ": No such file or directory");
}

TEST_F(StackChainTest, BuildersCopyAndRecord) {
  auto stack = std::make_shared<StackChain>(std::vector<std::string>{scene("a.tif", 20, 10)});
  // "B1 +" is recorded as given; building the chain does not parse the expression.
  auto with_algebra = stack->algebra("B1 +");
  auto nearest = with_algebra->reproject("EPSG:4326", 1, 2, "nearest", -5);
  auto bilinear = stack->reproject("EPSG:4326", 0, 0, "bilinear", 0);
  EXPECT_TRUE(stack->ops.empty());
  ASSERT_EQ(with_algebra->ops.size(), 1u);
  EXPECT_EQ(with_algebra->ops[0].expression, "B1 +");
  ASSERT_EQ(nearest->ops.size(), 2u);
  const ReprojectParams& p = nearest->ops[1].reproject;
  EXPECT_EQ(nearest->ops[1].kind, REPROJECT);
  EXPECT_EQ(p.resampling, NEAREST);
  EXPECT_EQ(p.res_x, 1);
  EXPECT_EQ(p.res_y, 2);
  EXPECT_EQ(p.nodata, -5);
  EXPECT_FALSE(p.has_te);
  EXPECT_EQ(p.te_xmin, 0);
  EXPECT_EQ(p.te_xmax, 0);
  // Resampling names map to the NEAREST and BILINEAR values, while res, nodata and an unset,
  // zeroed extent are stored as passed.
  EXPECT_EQ(bilinear->ops[0].reproject.resampling, BILINEAR);
  EXPECT_EQ(nearest->infos[0].width, 20);
  EXPECT_EQ(nearest->files, stack->files);
}
