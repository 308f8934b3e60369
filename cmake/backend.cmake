# Resolves GRIDVANE_BACKEND into GRIDVANE_BACKEND_RESOLVED (host or cuda) and
# provides gv_device_sources(), which compiles device sources for the chosen
# backend: nvcc for cuda, the host C++ compiler against cudahost/ for host.

find_program(GRIDVANE_NVCC nvcc HINTS /usr/local/cuda/bin)

if(GRIDVANE_BACKEND STREQUAL "auto")
  set(_gv_have_gpu FALSE)
  if(GRIDVANE_NVCC AND EXISTS "/proc/driver/nvidia/version")
    find_program(_gv_nvidia_smi nvidia-smi)
    if(_gv_nvidia_smi)
      execute_process(COMMAND ${_gv_nvidia_smi} -L RESULT_VARIABLE _gv_smi_rc
                      OUTPUT_QUIET ERROR_QUIET)
      if(_gv_smi_rc EQUAL 0)
        set(_gv_have_gpu TRUE)
      endif()
    endif()
  endif()
  if(_gv_have_gpu)
    set(GRIDVANE_BACKEND_RESOLVED cuda)
  else()
    set(GRIDVANE_BACKEND_RESOLVED host)
  endif()
elseif(GRIDVANE_BACKEND STREQUAL "cuda")
  if(NOT GRIDVANE_NVCC)
    message(FATAL_ERROR "GRIDVANE_BACKEND=cuda needs the CUDA compiler (nvcc), which was not found. "
                        "Install the CUDA toolkit, put nvcc on PATH, or build with GRIDVANE_BACKEND=host.")
  endif()
  set(GRIDVANE_BACKEND_RESOLVED cuda)
elseif(GRIDVANE_BACKEND STREQUAL "host")
  set(GRIDVANE_BACKEND_RESOLVED host)
else()
  message(FATAL_ERROR "GRIDVANE_BACKEND must be auto, host or cuda, not '${GRIDVANE_BACKEND}'.")
endif()
message(STATUS "gridvane backend: ${GRIDVANE_BACKEND_RESOLVED}")

if(GRIDVANE_BACKEND_RESOLVED STREQUAL "cuda")
  if(NOT CMAKE_CUDA_COMPILER)
    set(CMAKE_CUDA_COMPILER ${GRIDVANE_NVCC})
  endif()
  enable_language(CUDA)
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  # Machine code for 7.5 .. 9.0, PTX for later devices.
  set(CMAKE_CUDA_ARCHITECTURES 75-real 80-real 86-real 89-real 90)
  find_package(CUDAToolkit REQUIRED)
  add_library(gv_cuda_runtime INTERFACE)
  target_link_libraries(gv_cuda_runtime INTERFACE CUDA::cudart_static)
  target_compile_definitions(gv_cuda_runtime INTERFACE GRIDVANE_BACKEND_CUDA=1)
else()
  # The host stand-in target gv_cudahost is defined in cudahost/.
  add_library(gv_cuda_runtime INTERFACE)
  target_link_libraries(gv_cuda_runtime INTERFACE gv_cudahost)
  target_compile_definitions(gv_cuda_runtime INTERFACE GRIDVANE_BACKEND_HOST=1)
endif()

# Host kernels use the processor's fused multiply-add when the build machine
# has one; otherwise every fmaf is a library call that spills the caller's
# registers. Contraction stays off, so no other result changes.
if(NOT GRIDVANE_BACKEND_RESOLVED STREQUAL "cuda")
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_FLAGS "-mfma")
  check_cxx_source_runs([=[
#include <cmath>
int main() {
  volatile float a = 1.5f;
  return __builtin_cpu_supports("fma") && std::fma(a, a, a) == 3.75f ? 0 : 1;
}
]=] GV_HOST_HAS_FMA)
  unset(CMAKE_REQUIRED_FLAGS)
endif()

# gv_device_sources(<target> <files...>): adds device sources to a target.
function(gv_device_sources target)
  foreach(src IN LISTS ARGN)
    if(GRIDVANE_BACKEND_RESOLVED STREQUAL "cuda")
      set_source_files_properties(${src} PROPERTIES LANGUAGE CUDA)
    else()
      # Host kernels keep IEEE semantics: NaN rules matter.
      set(_gv_host_options "-xc++;-fno-fast-math")
      if(GV_HOST_HAS_FMA)
        list(APPEND _gv_host_options -mfma -ffp-contract=off)
      endif()
      set_source_files_properties(${src} PROPERTIES LANGUAGE CXX
                                  COMPILE_OPTIONS "${_gv_host_options}")
    endif()
    target_sources(${target} PRIVATE ${src})
  endforeach()
  if(GRIDVANE_BACKEND_RESOLVED STREQUAL "cuda")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--use_fast_math>)
  endif()
endfunction()
