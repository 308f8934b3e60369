#!/usr/bin/env python3
"""Neighbourhood operations of gridvane against the tools they replace.

Builds (once, cached) a large Float32 DEM, then times, each in a child
interpreter of its own:
1. slope and hillshade written to a GeoTIFF: gridvane save_local vs gdaldem
   (same creation options, compression on every core);
2. focal mean, radius 5, written to a GeoTIFF: gridvane save_local vs a GDAL
   read, scipy.ndimage.uniform_filter (size 11, edges repeated) and a GDAL
   write with the same creation options;
3. GLCM texture, window 11, 32 levels, four directions averaged: gridvane over
   a raster of a few thousand pixels vs scikit-image graycomatrix/graycoprops
   over as many windows, compared per window.

Each case is followed by its reference; every one prints its wall time, its
peak resident size and the resident memory it still holds once the call has
returned and its result is deleted. Ratios are reference time / gridvane time
(above 1: gridvane is faster) and gridvane peak / reference peak. Not part of
the test suite.

    .venv/bin/python bench/bench_neighbourhood.py [--data-dir DIR] [--size N] [--windows K]
"""
import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path

from bench_support import (CREATION_OPTIONS as BASE_CREATION_OPTIONS, RESIDENT_PRELUDE,
                           georeference, run_child, strips)

CREATION_OPTIONS = BASE_CREATION_OPTIONS + ["NUM_THREADS=ALL_CPUS"]
TEXTURE_WINDOW = 11
TEXTURE_LEVELS = 32


def build_dem(path, size):
    """A size x size Float32 DEM of smooth hills plus noise, 512 x 512 tiles."""
    import numpy as np
    from osgeo import gdal

    gdal.UseExceptions()
    tmp = path.with_suffix(".partial.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(
        str(tmp), size, size, 1, gdal.GDT_Float32,
        options=["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE",
                 "PREDICTOR=3", "BIGTIFF=YES"])
    georeference(dataset)
    rng = np.random.default_rng(11)
    columns = np.arange(size, dtype=np.float32)
    for y0, rows, yy in strips(size):
        field = (800 + 300 * np.sin(columns / 450.0) * np.cos(yy / 380.0)
                 + 120 * np.sin((columns + yy) / 97.0))
        noise = rng.normal(0.0, 2.0, size=(rows, size))
        dataset.GetRasterBand(1).WriteArray((field + noise).astype(np.float32), 0, y0)
    dataset.FlushCache()
    dataset = None
    tmp.rename(path)


def build_texture_source(path, side):
    """A side x side Float32 raster of speckled values for the texture cases."""
    import numpy as np
    from osgeo import gdal

    gdal.UseExceptions()
    rng = np.random.default_rng(5)
    values = rng.gamma(2.0, 50.0, size=(side, side)).astype(np.float32)
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), side, side, 1, gdal.GDT_Float32)
    dataset.SetGeoTransform((0.0, 1.0, 0.0, 0.0, 0.0, -1.0))
    dataset.GetRasterBand(1).WriteArray(values)
    dataset = None


# Every case sets `elapsed` and deletes what it made; `before` (the resident
# size before the call) is taken by the prelude, `held` after the case.
CASES = {
    "gridvane slope": """
import gridvane
chain = gridvane.open(SOURCE).terrain(["slope"])
start = time.perf_counter()
chain.save_local(OUTPUT)
elapsed = time.perf_counter() - start
del chain
""",
    "gdaldem slope": """
start = time.perf_counter()
subprocess.run(["gdaldem", "slope", "-q", SOURCE, OUTPUT]
               + [a for co in CREATION_OPTIONS for a in ("-co", co)], check=True)
elapsed = time.perf_counter() - start
""",
    "gridvane hillshade": """
import gridvane
chain = gridvane.open(SOURCE).terrain(["hillshade"])
start = time.perf_counter()
chain.save_local(OUTPUT)
elapsed = time.perf_counter() - start
del chain
""",
    "gdaldem hillshade": """
start = time.perf_counter()
# Byte output: the horizontal predictor in place of the floating-point one.
options = [co.replace("PREDICTOR=3", "PREDICTOR=2") for co in CREATION_OPTIONS]
subprocess.run(["gdaldem", "hillshade", "-q", SOURCE, OUTPUT]
               + [a for co in options for a in ("-co", co)], check=True)
elapsed = time.perf_counter() - start
""",
    "gridvane focal mean r5": """
import gridvane
chain = gridvane.open(SOURCE).focal("mean", 5)
start = time.perf_counter()
chain.save_local(OUTPUT)
elapsed = time.perf_counter() - start
del chain
""",
    "GDAL read + scipy + GDAL write": """
import numpy as np
from osgeo import gdal
from scipy import ndimage
gdal.UseExceptions()
start = time.perf_counter()
dataset = gdal.Open(SOURCE)  # kept alive while its band is read
values = dataset.GetRasterBand(1).ReadAsArray().astype(np.float32)
data = ndimage.uniform_filter(values, size=11, mode="nearest")
out = gdal.GetDriverByName("GTiff").Create(OUTPUT, data.shape[1], data.shape[0], 1,
                                           gdal.GDT_Float32, options=CREATION_OPTIONS)
out.SetGeoTransform(dataset.GetGeoTransform())
out.SetProjection(dataset.GetProjection())
out.GetRasterBand(1).WriteArray(data)
out = None
elapsed = time.perf_counter() - start
del dataset, values, data
""",
    "gridvane texture": """
import gridvane
chain = gridvane.open(TEXTURE_SOURCE).texture(window=WINDOW, levels=LEVELS)
start = time.perf_counter()
data = chain.to_memory().data()
elapsed = (time.perf_counter() - start) / data.size
del chain, data
""",
    "scikit-image GLCM": """
import numpy as np
from osgeo import gdal
from skimage.feature import graycomatrix, graycoprops
dataset = gdal.Open(TEXTURE_SOURCE)
values = dataset.GetRasterBand(1).ReadAsArray()
start = time.perf_counter()
lo, hi = float(values.min()), float(values.max())
levels = np.minimum(LEVELS - 1, ((values - lo) / (hi - lo) * LEVELS).astype(np.int64)).astype(np.uint8)
h = WINDOW // 2
padded = np.pad(levels, h, mode="edge")
count = 0
for y in range(levels.shape[0]):
    for x in range(levels.shape[1]):
        window = padded[y:y + WINDOW, x:x + WINDOW]
        matrix = graycomatrix(window, [1], [0, np.pi / 4, np.pi / 2, 3 * np.pi / 4],
                              levels=LEVELS, symmetric=True, normed=True)
        for prop in ("ASM", "contrast", "correlation", "homogeneity", "dissimilarity"):
            graycoprops(matrix, prop).mean()
        count += 1
elapsed = (time.perf_counter() - start) / count
del dataset, values, levels, padded
""",
}

# (label, gridvane case, reference case, unit, floor on reference time / gridvane time)
PAIRS = [
    ("slope, GeoTIFF out", "gridvane slope", "gdaldem slope", "s", 1.0),
    ("hillshade, GeoTIFF out", "gridvane hillshade", "gdaldem hillshade", "s", None),
    ("focal mean r5, GeoTIFF out", "gridvane focal mean r5", "GDAL read + scipy + GDAL write",
     "s", 0.8),
    ("texture w11, per window", "gridvane texture", "scikit-image GLCM", "s/window", None),
]


def run_case(name, constants):
    """Runs one case in a child interpreter: (seconds, peak RSS in MiB, held MiB)."""
    prelude = "import gc, json, subprocess, time\n" + RESIDENT_PRELUDE + "".join(
        f"{key} = {value!r}\n" for key, value in constants.items()) + "before = resident_mib()\n"
    tail = ("gc.collect()\n"
            "print(json.dumps({'elapsed': elapsed, 'held': resident_mib() - before}))\n")
    return run_child(name, prelude + CASES[name] + tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data-dir", type=Path, default=Path(__file__).resolve().parent / "data",
                        help="folder that caches the benchmark sources (default: bench/data)")
    parser.add_argument("--size", type=int, default=8000,
                        help="width and height of the DEM in pixels (default 8000)")
    parser.add_argument("--windows", type=int, default=4096,
                        help="texture windows to compute (a square raster of about as many pixels)")
    args = parser.parse_args()
    if args.size < 64 or args.windows < 16:
        parser.error("--size must be at least 64 and --windows at least 16")
    if shutil.which("gdaldem") is None:
        raise SystemExit("gdaldem is not on PATH")

    args.data_dir.mkdir(parents=True, exist_ok=True)
    dem = args.data_dir / f"dem_{args.size}x{args.size}_float32.tif"
    if not dem.exists():
        print(f"building {dem} ...", flush=True)
        build_dem(dem, args.size)
    side = max(4, int(round(args.windows ** 0.5)))
    texture_source = args.data_dir / f"speckle_{side}x{side}_float32.tif"
    if not texture_source.exists():
        build_texture_source(texture_source, side)

    print(f"DEM {args.size} x {args.size} Float32, texture over {side * side} windows, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}", flush=True)
    results = {}
    with tempfile.TemporaryDirectory(prefix="gridvane-bench-", dir=args.data_dir) as scratch:
        for label, ours, reference, unit, _ in PAIRS:
            print(label, flush=True)
            for name in (ours, reference):
                constants = {"SOURCE": str(dem), "TEXTURE_SOURCE": str(texture_source),
                             "OUTPUT": str(Path(scratch) / (name.replace(" ", "_") + ".tif")),
                             "CREATION_OPTIONS": CREATION_OPTIONS, "WINDOW": TEXTURE_WINDOW,
                             "LEVELS": TEXTURE_LEVELS}
                results[name] = run_case(name, constants)
                print_case(name, results[name], unit)

    print(f"\n{'case':28s} {'time ratio':>10s} {'floor':>6s} {'peak ratio':>10s} "
          f"{'held (MiB)':>10s}")
    for label, ours, reference, unit, floor in PAIRS:
        (ours_time, ours_peak, ours_held), (ref_time, ref_peak, _) = results[ours], results[reference]
        floor_text = f"{floor:.1f}x" if floor else "-"
        print(f"{label:28s} {ref_time / ours_time:9.2f}x {floor_text:>6s} "
              f"{ours_peak / ref_peak:9.2f}x {ours_held:10.0f}")
    print("time ratio: reference time / gridvane time (above 1: gridvane is faster); "
          "peak ratio: gridvane peak / reference peak (floor 2x); held floor 1024 MiB")


def print_case(name, result, unit):
    seconds, peak, held = result
    print(f"  {name:34s} {seconds:12.6g} {unit:<9s} peak {peak:8.0f} MiB   held {held:8.0f} MiB",
          flush=True)


if __name__ == "__main__":
    main()
