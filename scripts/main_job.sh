#!/usr/bin/env bash
# Sets everything up, then runs the main job: NDVI over a four-band GeoTIFF.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
out=${1:-out/main_job}
exec .venv/bin/python scripts/main_job.py "$out"
