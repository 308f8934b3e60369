"""What the benchmarks share: their command line, the cached source and its
grid, and running one case in a child interpreter with its own peak memory."""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

# gridvane's output GeoTIFF, which the reference tools are asked to write too.
CREATION_OPTIONS = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE",
                    "PREDICTOR=3", "BIGTIFF=YES"]


def parse_arguments(doc):
    """--data-dir, --size (at least 8000) and --repeat (at least 1)."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--data-dir", type=Path, default=Path(__file__).resolve().parent / "data",
                        help="folder that caches the benchmark sources (default: bench/data)")
    parser.add_argument("--size", type=int, default=8000,
                        help="width and height of the source in pixels (at least 8000)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs per case; the fastest is reported")
    args = parser.parse_args()
    if args.size < 8000:
        parser.error("--size must be at least 8000")
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    args.data_dir.mkdir(parents=True, exist_ok=True)
    return args


def georeference(dataset):
    """The benchmark sources' grid: 10 m pixels in UTM zone 33N."""
    from osgeo import osr

    dataset.SetGeoTransform((500000.0, 10.0, 0.0, 4200000.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    dataset.SetProjection(srs.ExportToWkt())


def strips(size, height=512):
    """The strips a size-row source is written in: (first row, rows, the rows'
    y as a float32 column)."""
    import numpy as np

    for y0 in range(0, size, height):
        rows = min(height, size - y0)
        yield y0, rows, np.arange(y0, y0 + rows, dtype=np.float32)[:, None]


def cached_source(path, build, size):
    """Builds the source with build(path, size) unless it is there already."""
    if not path.exists():
        print(f"building {path} ...", flush=True)
        started = time.perf_counter()
        build(path, size)
        print(f"  built in {time.perf_counter() - started:.1f} s", flush=True)
    return path


# Prepended to a case's script: resident_mib() reads the child's own resident size.
RESIDENT_PRELUDE = """
import os
def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
"""


def run_child(name, script):
    """Runs a case's script, which prints {"elapsed": seconds} last (and, when
    it measures it, "held": MiB still resident after the call returned and its
    result was deleted, above what the child held before the call), in a child
    interpreter: (seconds, peak RSS in MiB of that child, held MiB or None)."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    stdout = child.stdout.read()
    child.stdout.close()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"case {name!r} failed with exit code {child.returncode}")
    report = json.loads(stdout.strip().splitlines()[-1])
    # ru_maxrss is in KiB. Linux's wait4 reports the larger of the child and the
    # descendants it waited for, so a tool's own process is what its case shows.
    return report["elapsed"], usage.ru_maxrss / 1024.0, report.get("held")
