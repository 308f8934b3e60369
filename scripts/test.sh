#!/usr/bin/env bash
# Sets everything up, then builds and runs every test: the C++ tests of the
# host backend (plain and under AddressSanitizer + UBSan), the Python tests,
# and, where nvcc exists, a build of the cuda backend with an import check.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

GRIDVANE_BACKEND=host bash scripts/setup.sh

echo "== C++ tests (host backend)"
cmake -S . -B build/host-tests -G Ninja -DGRIDVANE_BACKEND=host -DGRIDVANE_BUILD_TESTS=ON \
  -DGRIDVANE_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host-tests -j "$jobs"
ctest --test-dir build/host-tests --output-on-failure --timeout 300 -j "$jobs"

echo "== Python tests (host backend)"
timeout 1800 .venv/bin/python -m pytest tests/python -q

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/host-asan -G Ninja -DGRIDVANE_BACKEND=host -DGRIDVANE_BUILD_TESTS=ON \
  -DGRIDVANE_BUILD_PYTHON=OFF -DGRIDVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/host-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/host-asan --output-on-failure --timeout 600 -j "$jobs"

if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  echo "== cuda backend: build, import, and a run that must fail with a CUDA error here"
  cmake -S . -B build/cuda -G Ninja -DGRIDVANE_BACKEND=cuda -DGRIDVANE_BUILD_TESTS=OFF \
    -DGRIDVANE_BUILD_PYTHON=ON -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
  cmake --build build/cuda -j "$jobs"
  PYTHONPATH="$root/build/cuda/python" .venv/bin/python tests/cuda_module_check.py
fi
echo "== all tests passed"
