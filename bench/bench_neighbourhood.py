#!/usr/bin/env python3
"""Neighbourhood operations of gridvane against the tools they replace.

Builds (once, cached) a large Float32 DEM, then times, each in a child
interpreter of its own:
1. slope and hillshade written to a GeoTIFF: gridvane save_local vs gdaldem
   (same creation options, compression on every core);
2. focal mean, radius 5, into memory: gridvane to_memory vs a GDAL read plus
   scipy.ndimage.uniform_filter (size 11, edges repeated);
3. GLCM texture, window 11, 32 levels, four directions averaged: gridvane over
   a raster of a few thousand pixels vs scikit-image graycomatrix/graycoprops
   over as many windows, compared per window.

Ratios are reference time / gridvane time (above 1: gridvane is faster). Not
part of the test suite.

    .venv/bin/python bench/bench_neighbourhood.py [--data-dir DIR] [--size N] [--windows K]
"""
import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path

from bench_support import CREATION_OPTIONS as BASE_CREATION_OPTIONS, run_child

CREATION_OPTIONS = BASE_CREATION_OPTIONS + ["NUM_THREADS=ALL_CPUS"]
TEXTURE_WINDOW = 11
TEXTURE_LEVELS = 32


def build_dem(path, size):
    """A size x size Float32 DEM of smooth hills plus noise, 512 x 512 tiles."""
    import numpy as np
    from osgeo import gdal, osr

    gdal.UseExceptions()
    tmp = path.with_suffix(".partial.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(
        str(tmp), size, size, 1, gdal.GDT_Float32,
        options=["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE",
                 "PREDICTOR=3", "BIGTIFF=YES"])
    dataset.SetGeoTransform((500000.0, 10.0, 0.0, 4200000.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    dataset.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(11)
    columns = np.arange(size, dtype=np.float32)
    for y0 in range(0, size, 512):
        rows = min(512, size - y0)
        yy = np.arange(y0, y0 + rows, dtype=np.float32)[:, None]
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


CASES = {
    "gridvane slope": """
import gridvane
chain = gridvane.open(SOURCE).terrain(["slope"])
start = time.perf_counter()
chain.save_local(OUTPUT)
elapsed = time.perf_counter() - start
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
data = chain.to_memory().data()
elapsed = time.perf_counter() - start
""",
    "GDAL read + scipy uniform_filter": """
import numpy as np
from osgeo import gdal
from scipy import ndimage
start = time.perf_counter()
dataset = gdal.Open(SOURCE)  # kept alive while its band is read
values = dataset.GetRasterBand(1).ReadAsArray().astype(np.float32)
data = ndimage.uniform_filter(values, size=11, mode="nearest")
elapsed = time.perf_counter() - start
""",
    "gridvane texture": """
import gridvane
chain = gridvane.open(TEXTURE_SOURCE).texture(window=WINDOW, levels=LEVELS)
start = time.perf_counter()
data = chain.to_memory().data()
elapsed = (time.perf_counter() - start) / data.size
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
""",
}

PAIRS = [
    ("slope, GeoTIFF out", "gdaldem slope", "gridvane slope", "s"),
    ("hillshade, GeoTIFF out", "gdaldem hillshade", "gridvane hillshade", "s"),
    ("focal mean r5, in memory", "GDAL read + scipy uniform_filter", "gridvane focal mean r5", "s"),
    ("texture w11, per window", "scikit-image GLCM", "gridvane texture", "s/window"),
]


def run_case(name, constants):
    """Runs one case in a child interpreter: (seconds, peak RSS in MiB of that child)."""
    prelude = "import json, subprocess, time\n" + "".join(
        f"{key} = {value!r}\n" for key, value in constants.items())
    return run_child(name, prelude + CASES[name] + "print(json.dumps({'elapsed': elapsed}))\n")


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

    results = {}
    with tempfile.TemporaryDirectory(prefix="gridvane-bench-", dir=args.data_dir) as scratch:
        for name in CASES:
            constants = {"SOURCE": str(dem), "TEXTURE_SOURCE": str(texture_source),
                         "OUTPUT": str(Path(scratch) / (name.replace(" ", "_") + ".tif")),
                         "CREATION_OPTIONS": CREATION_OPTIONS, "WINDOW": TEXTURE_WINDOW,
                         "LEVELS": TEXTURE_LEVELS}
            results[name] = run_case(name, constants)
            print(f"  {name:34s} {results[name][0]:12.6g} s  peak {results[name][1]:8.0f} MiB",
                  flush=True)

    print(f"\nDEM {args.size} x {args.size} Float32, texture over {side * side} windows, "
          f"{os.cpu_count()} cores")
    print(f"{'case':28s} {'reference':>12s} {'gridvane':>12s} {'ratio':>7s}")
    for label, reference, ours, unit in PAIRS:
        ref_time, ours_time = results[reference][0], results[ours][0]
        print(f"{label:28s} {ref_time:10.4g} {unit:<2s}{ours_time:10.4g} {unit:<2s}"
              f"{ref_time / ours_time:7.2f}x")


if __name__ == "__main__":
    main()
