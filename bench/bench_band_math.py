#!/usr/bin/env python3
"""Band-math throughput of gridvane against GDAL's raster calculator and numpy.

Builds (once, cached) two large tiled 4-band GeoTIFFs, a band-interleaved UInt16
one and one like a delivered scene (Float32, pixel-interleaved, DEFLATE), then
times NDVI
    (B4 - B3) / (B4 + B3)
on each:
1. written to a GeoTIFF: gridvane save_local vs gdal_calc.py with the same
   creation options, once plain and once as a user who knows GDAL runs it,
   compressing on every core (NUM_THREADS=ALL_CPUS);
2. into memory: gridvane to_memory().data() vs a GDAL read of both bands plus
   numpy. GDAL 3.6's decoding on several threads (GDAL_NUM_THREADS) is left
   off: on these sources it reports "Bad value 3 for ExtraSamples" per tile
   and crashes on a two-band request.

Every case runs in a child interpreter of its own, so each peak resident size
(from wait4) belongs to that case alone. Not part of the test suite.

    .venv/bin/python bench/bench_band_math.py [--data-dir DIR] [--size N] [--repeat K]
"""
import os
import shutil
import tempfile
from pathlib import Path

from bench_support import (CREATION_OPTIONS, cached_source, georeference, parse_arguments,
                           run_child, strips)

EXPRESSION = "(B4 - B3) / (B4 + B3)"
GDAL_CALC_EXPRESSION = "(float32(A) - float32(B)) / (float32(A) + float32(B))"


SOURCES = {
    # name: (file name suffix, GDAL type name, creation options)
    "UInt16 band-interleaved": ("uint16", "UInt16",
                                ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512",
                                 "COMPRESS=DEFLATE", "PREDICTOR=2", "BIGTIFF=YES",
                                 "INTERLEAVE=BAND"]),
    "Float32 pixel-interleaved": ("float32_pixel", "Float32",
                                  ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512",
                                   "COMPRESS=DEFLATE", "BIGTIFF=YES", "INTERLEAVE=PIXEL"]),
}


def build_source(path, size, type_name, options):
    """A size x size, 4-band GeoTIFF of `type_name`, written strip by strip."""
    import numpy as np
    from osgeo import gdal

    gdal.UseExceptions()
    tmp = path.with_suffix(".partial.tif")
    driver = gdal.GetDriverByName("GTiff")
    data_type = gdal.GetDataTypeByName(type_name)
    dataset = driver.Create(str(tmp), size, size, 4, data_type,
                            options=options + ["NUM_THREADS=ALL_CPUS"])
    georeference(dataset)
    rng = np.random.default_rng(42)
    columns = np.arange(size, dtype=np.float32)
    for y0, rows, yy in strips(size):
        strip = np.empty((4, rows, size), dtype=gdal.GetDataTypeName(data_type).lower())
        for band in range(4):
            # Smooth fields plus noise: compresses like imagery, never zero in B3 + B4.
            field = (1500 + 800 * band + 600 * np.sin(columns / (300 + 50 * band))
                     + 500 * np.cos(yy / (400 + 70 * band)))
            strip[band] = field + rng.integers(0, 200, size=(rows, size))
        # All bands of a strip at once: a pixel-interleaved tile is written whole.
        dataset.WriteRaster(0, y0, size, rows, strip.tobytes(), band_list=[1, 2, 3, 4])
    dataset.FlushCache()
    dataset = None
    tmp.rename(path)


CASES = {
    "gridvane save_local": """
import gridvane
chain = gridvane.open(SOURCE).algebra(EXPRESSION)
start = time.perf_counter()
chain.save_local(OUTPUT)
elapsed = time.perf_counter() - start
""",
    "gdal_calc.py": """
start = time.perf_counter()
subprocess.run([GDAL_CALC, "-A", SOURCE, "--A_band=4", "-B", SOURCE, "--B_band=3",
                "--calc=" + GDAL_CALC_EXPRESSION, "--type=Float32", "--outfile=" + OUTPUT,
                "--overwrite", "--quiet"] + [a for co in CREATION_OPTIONS for a in ("--co", co)],
               check=True)
elapsed = time.perf_counter() - start
""",
    "gdal_calc.py threaded": """
start = time.perf_counter()
subprocess.run([GDAL_CALC, "-A", SOURCE, "--A_band=4", "-B", SOURCE, "--B_band=3",
                "--calc=" + GDAL_CALC_EXPRESSION, "--type=Float32", "--outfile=" + OUTPUT,
                "--overwrite", "--quiet"]
               + [a for co in CREATION_OPTIONS + ["NUM_THREADS=ALL_CPUS"] for a in ("--co", co)],
               check=True)
elapsed = time.perf_counter() - start
""",
    "gridvane to_memory": """
import gridvane
chain = gridvane.open(SOURCE).algebra(EXPRESSION)
start = time.perf_counter()
data = chain.to_memory().data()
elapsed = time.perf_counter() - start
assert data.shape[0] > 0
""",
    "GDAL read + numpy": """
import numpy as np
from osgeo import gdal
start = time.perf_counter()
dataset = gdal.Open(SOURCE)
b4 = dataset.GetRasterBand(4).ReadAsArray().astype(np.float32)
b3 = dataset.GetRasterBand(3).ReadAsArray().astype(np.float32)
data = (b4 - b3) / (b4 + b3)
elapsed = time.perf_counter() - start
""",
}


def run_case(name, source, output, gdal_calc):
    """Runs one case in a child interpreter: (seconds, peak RSS in MiB, held MiB)."""
    prelude = (
        "import json, subprocess, time\n"
        f"SOURCE = {str(source)!r}\nOUTPUT = {str(output)!r}\nEXPRESSION = {EXPRESSION!r}\n"
        f"GDAL_CALC_EXPRESSION = {GDAL_CALC_EXPRESSION!r}\nGDAL_CALC = {gdal_calc!r}\n"
        f"CREATION_OPTIONS = {CREATION_OPTIONS!r}\n")
    script = prelude + CASES[name] + "print(json.dumps({'elapsed': elapsed}))\n"
    return run_child(name, script)


def main():
    args = parse_arguments(__doc__)
    gdal_calc = shutil.which("gdal_calc.py") or shutil.which("gdal_calc")
    if gdal_calc is None:
        raise SystemExit("gdal_calc.py is not on PATH")

    pixels = args.size * args.size
    with tempfile.TemporaryDirectory(prefix="gridvane-bench-", dir=args.data_dir) as scratch:
        for label, (suffix, type_name, options) in SOURCES.items():
            source = cached_source(
                args.data_dir / f"bench_{args.size}x{args.size}x4_{suffix}.tif",
                lambda path, size: build_source(path, size, type_name, options), args.size)

            print(f"\n{label} source, {args.size} x {args.size} x 4, on {os.cpu_count()} CPUs")
            results = {}
            for name in CASES:
                output = Path(scratch) / (name.replace(" ", "_").replace(".", "_") + ".tif")
                runs = [run_case(name, source, output, gdal_calc) for _ in range(args.repeat)]
                results[name] = min(runs)
                seconds, peak, _ = results[name]
                print(f"  {name:22s} {seconds:8.2f} s   peak RSS {peak:8.0f} MiB", flush=True)

            for ours, theirs in [("gridvane save_local", "gdal_calc.py"),
                                 ("gridvane save_local", "gdal_calc.py threaded"),
                                 ("gridvane to_memory", "GDAL read + numpy")]:
                ratio = results[theirs][0] / results[ours][0]
                print(f"  {ours} vs {theirs}: {ratio:.2f}x "
                      f"({pixels / results[ours][0] / 1e6:.1f} vs "
                      f"{pixels / results[theirs][0] / 1e6:.1f} Mpixel/s)")
            cost = results["gridvane save_local"][0] / results["gridvane to_memory"][0]
            print(f"  gridvane save_local / to_memory: {cost:.2f}x the time")


if __name__ == "__main__":
    main()
