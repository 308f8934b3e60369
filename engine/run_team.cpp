#include "engine/run_team.h"

#include <cpl_error.h>
#include <omp.h>

#include "engine/output_step.h"

void run_chunks(int32_t workers, int32_t n_chunks,
                const std::function<void(int32_t k, int32_t t)>& chunk) {
  FirstFailure failure;
  omp_set_num_threads(workers < 1 ? 1 : workers);
#pragma omp parallel for schedule(dynamic, 1)
  for (int32_t k = 0; k < n_chunks; ++k) {
    if (failure.any()) continue;
    try {
      chunk(k, omp_get_thread_num());
    } catch (...) {
      failure.hold(std::current_exception());
    }
  }
  failure.rethrow();
}

void check_cancelled() {}

GDALRasterIOExtraArg cancellable_read_arg() {
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  return extra;
}

std::string gdal_reason() {
  const char* message = CPLGetLastErrorMsg();
  if (!message || !*message) return "";
  return std::string(": ") + message;
}
