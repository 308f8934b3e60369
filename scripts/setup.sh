#!/usr/bin/env bash
# Installs what gridvane needs on a fresh Debian 12 machine (Debian packages,
# the .venv with the Python build and test tools), then builds gridvane and
# installs it into .venv. Safe to run again: it only adds what is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

packages=(cmake ninja-build g++ pkg-config git
          libgdal-dev gdal-bin python3-gdal python3-numpy python3-venv python3-dev
          libboost-context-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev
          libgtest-dev python3-skimage python3-scipy openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Debian's numpy and GDAL bindings are seen through the system site packages;
# numpy stays below 2 so that Debian's GDAL bindings keep working.
if [ ! -x .venv/bin/python ]; then
  echo "== creating .venv"
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
if ! .venv/bin/python - <<'PY' 2>/dev/null
import importlib.metadata as m, sys
need = {"pybind11": "3.", "scikit-build-core": "", "pytest": "", "boto3": "", "moto": ""}
for name, prefix in need.items():
    if not m.version(name).startswith(prefix):
        sys.exit(1)
import moto.server, numpy, osgeo.gdal
if not numpy.__version__.startswith("1."):
    sys.exit(1)
PY
then
  echo "== installing Python packages into .venv"
  .venv/bin/pip install -q --disable-pip-version-check \
    "pybind11>=3,<4" "scikit-build-core>=0.10" pytest boto3 "moto[server]" "numpy<2"
fi

backend=${GRIDVANE_BACKEND:-auto}
echo "== building and installing gridvane (backend: $backend)"
.venv/bin/pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=cmake.define.GRIDVANE_BACKEND="$backend" --config-settings=build-dir=build/wheel .
