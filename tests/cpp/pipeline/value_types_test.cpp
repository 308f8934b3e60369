/*
 * Pins the default values of Op's parameter groups, RasterInfo and ExecutionPlan, and the order of
 * the GLCM feature name table. It also checks that copying Chain, RasterResult or RasterInfo
 * copies their vectors, strings and fixed arrays, so changing a copy leaves the original intact.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pipeline/chain.h"
#include "pipeline/instruction.h"
#include "pipeline/plan.h"
#include "pipeline/span_row.h"
#include "pipeline/types.h"

TEST(ValueTypes, DefaultOpHoldsTheDocumentedDefaults) {
  const Op op;
  EXPECT_TRUE(op.expression.empty());
  EXPECT_TRUE(op.clip_geojson.empty());
  EXPECT_TRUE(op.reproject.target_crs.empty());
  EXPECT_EQ(op.reproject.res_x, 0.0);
  EXPECT_EQ(op.reproject.res_y, 0.0);
  EXPECT_EQ(op.reproject.resampling, 1);
  EXPECT_EQ(op.reproject.nodata, -9999.0);
  EXPECT_FALSE(op.reproject.has_te);
  EXPECT_EQ(op.focal.stat, 0);
  EXPECT_EQ(op.focal.radius, 1);
  EXPECT_EQ(op.focal.shape, 0);
  EXPECT_TRUE(op.focal.clamp_border);
  EXPECT_TRUE(op.terrain.metrics.empty());
  EXPECT_EQ(op.terrain.unit, "degrees");
  EXPECT_EQ(op.terrain.sun_azimuth, 315.0);
  EXPECT_EQ(op.terrain.sun_altitude, 45.0);
  EXPECT_EQ(op.terrain.method, "horn");
  EXPECT_EQ(op.terrain.cell_size_x, 1.0f);
  EXPECT_EQ(op.terrain.cell_size_y, 1.0f);
  EXPECT_EQ(op.terrain.metric_flags, 0u);
  EXPECT_EQ(op.terrain.n_metrics, 1);
  EXPECT_TRUE(op.texture.features.empty());
  EXPECT_EQ(op.texture.window, 11);
  EXPECT_EQ(op.texture.levels, 32);
  EXPECT_TRUE(op.texture.average);
  EXPECT_FALSE(op.texture.log_scale);
  EXPECT_EQ(op.texture.val_min, 0.0f);
  EXPECT_EQ(op.texture.val_max, 0.0f);
  EXPECT_TRUE(op.texture.auto_range);
  EXPECT_EQ(op.texture.n_bands, 18);
  EXPECT_TRUE(op.zonal.geojson.empty());
  EXPECT_EQ(op.zonal.band, 1);
  EXPECT_EQ(op.temporal.t0, 0);
  EXPECT_EQ(op.temporal.t1, -1);
  EXPECT_EQ(op.temporal.trend_denominator, 1.0f);
  EXPECT_TRUE(op.temporal.time_values.empty());
}

TEST(ValueTypes, DefaultRasterInfoAndPlan) {
  const RasterInfo info;
  EXPECT_EQ(info.block_x, 512);
  EXPECT_EQ(info.block_y, 512);
  EXPECT_EQ(info.band_count, 1);
  EXPECT_EQ(info.predictor, 1);
  EXPECT_EQ(info.interleave, "BAND");
  EXPECT_EQ(info.compression, "NONE");
  EXPECT_EQ(info.rows_per_strip, 1);
  const double gt[6] = {0, 1, 0, 0, 0, -1};
  // memcmp compares bytes, so a -0.0 where 0.0 is expected fails here although == would pass it.
  EXPECT_EQ(std::memcmp(info.geotransform, gt, sizeof gt), 0);
  const ExecutionPlan plan;
  EXPECT_EQ(plan.n_out_bands, 1);
  // A default plan has no output band buffer attached.
  EXPECT_EQ(plan.out_band, nullptr);
  EXPECT_EQ(plan.reproject.nodata, -9999.0);
}

// Spot checks at indices 0, 8, 12 and 17 pin the table's order; the highest index checked is one
// below the default texture n_bands of 18.
TEST(ValueTypes, GlcmFeatureTableInKernelOrder) {
  EXPECT_STREQ(kGlcmFeatureNames[0], "asm");
  EXPECT_STREQ(kGlcmFeatureNames[8], "entropy");
  EXPECT_STREQ(kGlcmFeatureNames[12], "autocorrelation");
  EXPECT_STREQ(kGlcmFeatureNames[17], "imc2");
}

// Changing each kind of member of a copy (a vector nested in an Op, the ops vector, a string, a
// fixed array) must leave the original as it was.
TEST(ValueTypes, CopiesAreDeep) {
  Chain chain{"a.tif", {}};
  Op op;
  op.terrain.metrics = {"slope"};
  chain.ops.push_back(op);
  Chain copy = chain;
  copy.ops[0].terrain.metrics[0] = "aspect";
  copy.ops.push_back(Op());
  copy.path = "b.tif";
  EXPECT_EQ(chain.path, "a.tif");
  ASSERT_EQ(chain.ops.size(), 1u);
  EXPECT_EQ(chain.ops[0].terrain.metrics[0], "slope");

  RasterResult result;
  result.data = {1.0f, 2.0f};
  result.info.wkt = "x";
  // RasterResult has a geotransform of its own beside info's, and both are checked.
  result.geotransform[0] = 5.0;
  RasterResult result_copy = result;
  result_copy.data[0] = 9.0f;
  result_copy.info.wkt = "y";
  result_copy.geotransform[0] = 7.0;
  EXPECT_EQ(result.data[0], 1.0f);
  EXPECT_EQ(result.info.wkt, "x");
  EXPECT_EQ(result.geotransform[0], 5.0);

  RasterInfo info;
  info.tile_offsets = {1, 2};
  RasterInfo info_copy = info;
  info_copy.tile_offsets[0] = 99;
  info_copy.geotransform[1] = 3.0;
  EXPECT_EQ(info.tile_offsets[0], 1u);
  // The original keeps its default x step of 1.0 after the copy's becomes 3.0.
  EXPECT_EQ(info.geotransform[1], 1.0);
}
