// A launcher given an empty size launches nothing: a grid of 0 blocks is an
// invalid configuration on a GPU, and would fail the next check of the run.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "cudahost/testing.h"
#include "kernels/launchers.h"

namespace {

// The name serves both as the printed parameter and as the generated test name.
struct EmptyLaunch {
  std::string name;
  std::function<void()> launch;
  // Lets googletest print the case by its name instead of dumping the bytes of the std::function.
  friend void PrintTo(const EmptyLaunch& c, std::ostream* os) { *os << c.name; }
};

class EmptyLaunches : public ::testing::TestWithParam<EmptyLaunch> {};

// reset and clear_launch_log run first so that errors or launches left by earlier tests cannot
// make the checks below fail.
TEST_P(EmptyLaunches, LaunchNothingAndLeaveNoError) {
  cudahost::testing::reset();
  cudahost::testing::clear_launch_log();
  GetParam().launch();
  EXPECT_TRUE(cudahost::testing::launch_log().empty());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Every buffer pointer is null and one size is 0, so with nothing launched nothing may be read or
// written. The name generator turns each case name into the test name, so names must stay unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EverySize, EmptyLaunches,
    ::testing::Values(
        EmptyLaunch{"algebra_no_pixels",
                    [] { launch_raster_algebra(nullptr, 0, nullptr, nullptr, 0, nullptr); }},
        EmptyLaunch{"focal_no_rows",
                    [] { launch_focal_kernel(nullptr, nullptr, 8, 2, 8, 0, 1, 0, 0, nullptr); }},
        EmptyLaunch{"focal_no_columns",
                    [] { launch_focal_kernel(nullptr, nullptr, 0, 6, 0, 4, 40, 0, 1, nullptr); }},
        EmptyLaunch{"terrain_no_rows",
                    [] {
                      // The flags argument is 1, so one metric is requested; only the output row
                      // count of 0 is left to stop the launch.
                      launch_terrain_kernel(nullptr, nullptr, 8, 2, 8, 0, 1u, 1.0f, 1.0f, 0.0f,
                                            0.7f, false, 0, 0, nullptr);
                    }},
        EmptyLaunch{"glcm_no_rows",
                    [] {
                      launch_glcm_kernel(nullptr, nullptr, 8, 4, 8, 0, 3, 8, 0.0f, 1.0f, 1, 0, 18,
                                         0, false, nullptr);
                    }},
        EmptyLaunch{"glcm_no_columns",
                    [] {
                      // Compared with glcm_no_rows, the third and fifth arguments are 0 and the
                      // sixth is 2, so here the column count alone must stop the launch.
                      launch_glcm_kernel(nullptr, nullptr, 0, 4, 0, 2, 3, 8, 0.0f, 1.0f, 1, 0, 18,
                                         0, false, nullptr);
                    }},
        EmptyLaunch{"glcm_divide_no_pixels",
                    [] { launch_glcm_avg_divide(nullptr, 0, 18, 4, nullptr); }},
        EmptyLaunch{"warp_no_rows",
                    [] {
                      launch_warp_kernel(nullptr, nullptr, nullptr, nullptr, 4, 4, 8, 0, 1,
                                         -9999.0f, 0, 8, nullptr);
                    }},
        EmptyLaunch{"warp_no_columns",
                    [] {
                      // This row-based variant of the warp launcher is checked separately, with a
                      // zero in its column arguments.
                      launch_warp_kernel_rows(nullptr, nullptr, nullptr, nullptr, 4, 4, 0, 4, 1,
                                              -9999.0f, 0, 0, 0, 4, nullptr);
                    }},
        EmptyLaunch{"zonal_no_pixels",
                    [] {
                      launch_zonal_reduction(nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 1, nullptr);
                    }},
        EmptyLaunch{"temporal_no_pixels",
                    [] {
                      launch_temporal_kernel(nullptr, nullptr, 0, 2, 5, 0, 1, nullptr, 1.0f,
                                             nullptr);
                    }}),
    [](const ::testing::TestParamInfo<EmptyLaunch>& info) { return info.param.name; });

}  // namespace
