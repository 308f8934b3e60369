/*
 * Builds CUDA failure text; an initialization error in a process forked after runs started also
 * gets its cause and the spawn remedy.
 */
#include "engine/cuda_check.h"

#include "engine/forked_process.h"

std::string cuda_error_text(cudaError_t code) {
  std::string text = std::string("CUDA error: ") + cudaGetErrorString(code);
  if (code == cudaErrorInitializationError && forked_after_runs())
    text += std::string(": the CUDA runtime cannot be used in a process forked after it "
                        "started; ") + kSpawnRemedy;
  return text;
}
