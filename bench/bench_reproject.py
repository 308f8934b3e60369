#!/usr/bin/env python3
"""Reprojection throughput of gridvane against gdalwarp.

Builds (once, cached, shared with bench_neighbourhood.py) a large UTM 33N DEM
(Float32, 10 m, tiled, DEFLATE), then reprojects it to EPSG:4326 with bilinear
resampling onto the grid that gridvane derives for it:
1. gridvane save_local;
2. gdalwarp -multi -wo NUM_THREADS=ALL_CPUS onto the same grid (-te, -tr),
   same nodata, with the same creation options plus NUM_THREADS=ALL_CPUS;
and, without the output file, gridvane to_memory against gdalwarp -of MEM.

Every case runs in a child process of its own, so each peak resident size
(from wait4) belongs to that case alone; each gridvane case is followed by its
reference, and every case also prints the resident memory still held once the
call has returned and its result is deleted. Not part of the test suite.

    .venv/bin/python bench/bench_reproject.py [--data-dir DIR] [--size N] [--repeat K]
"""
import os
import shutil
import tempfile
from pathlib import Path

from bench_neighbourhood import build_dem
from bench_support import (CREATION_OPTIONS, RESIDENT_PRELUDE, cached_source, parse_arguments,
                           run_child)

TARGET_CRS = "EPSG:4326"
NODATA = -9999.0

CASES = {
    "gridvane save_local": """
import gridvane
chain = gridvane.open(SOURCE).reproject(TARGET_CRS, RES[0], RES[1], "bilinear", NODATA, *TE)
chain = chain.algebra("B1")
start = time.perf_counter()
chain.save_local(OUTPUT)
elapsed = time.perf_counter() - start
del chain
""",
    "gdalwarp -multi": """
start = time.perf_counter()
subprocess.run([GDALWARP, "-q", "-overwrite", "-multi", "-wo", "NUM_THREADS=ALL_CPUS",
                "-wm", "1024", "-t_srs", TARGET_CRS, "-te", *map(repr, TE),
                "-tr", *map(repr, RES), "-r", "bilinear", "-dstnodata", repr(NODATA),
                "-ot", "Float32"]
               + [a for co in CREATION_OPTIONS + ["NUM_THREADS=ALL_CPUS"] for a in ("-co", co)]
               + [SOURCE, OUTPUT], check=True)
elapsed = time.perf_counter() - start
""",
    "gridvane to_memory": """
import gridvane
chain = gridvane.open(SOURCE).reproject(TARGET_CRS, RES[0], RES[1], "bilinear", NODATA, *TE)
chain = chain.algebra("B1")
start = time.perf_counter()
data = chain.to_memory().data()
elapsed = time.perf_counter() - start
del chain, data
""",
    "gdalwarp -multi -of MEM": """
start = time.perf_counter()
subprocess.run([GDALWARP, "-q", "-multi", "-wo", "NUM_THREADS=ALL_CPUS", "-wm", "1024",
                "-t_srs", TARGET_CRS, "-te", *map(repr, TE), "-tr", *map(repr, RES),
                "-r", "bilinear", "-dstnodata", repr(NODATA), "-ot", "Float32", "-of", "MEM",
                SOURCE, OUTPUT], check=True)
elapsed = time.perf_counter() - start
""",
}


def target_grid(source):
    """The grid gridvane derives for the source in the target CRS: (te, res)."""
    import gridvane
    info = gridvane.open(str(source)).reproject(TARGET_CRS).get_info()
    gt, width, height = info["geotransform"], info["width"], info["height"]
    return [gt[0], gt[3] + height * gt[5], gt[0] + width * gt[1], gt[3]], [gt[1], -gt[5]], \
        (width, height)


def run_case(name, source, output, te, res, gdalwarp):
    """Runs one case in a child interpreter: (seconds, peak RSS in MiB, held MiB)."""
    prelude = (
        "import gc, json, subprocess, time\n" + RESIDENT_PRELUDE +
        f"SOURCE = {str(source)!r}\nOUTPUT = {str(output)!r}\nTARGET_CRS = {TARGET_CRS!r}\n"
        f"TE = {te!r}\nRES = {res!r}\nNODATA = {NODATA!r}\nGDALWARP = {gdalwarp!r}\n"
        f"CREATION_OPTIONS = {CREATION_OPTIONS!r}\nbefore = resident_mib()\n")
    tail = ("gc.collect()\n"
            "print(json.dumps({'elapsed': elapsed, 'held': resident_mib() - before}))\n")
    script = prelude + CASES[name] + tail
    return run_child(name, script)


def agreement(ours, theirs):
    """Share of pixels valid in both outputs, and the largest difference there."""
    import numpy as np
    from osgeo import gdal
    a = gdal.Open(str(ours)).ReadAsArray()
    b = gdal.Open(str(theirs)).ReadAsArray()
    both = (a != NODATA) & (b != NODATA)
    return both.mean(), float(np.abs(a[both] - b[both]).max()) if both.any() else 0.0


def main():
    args = parse_arguments(__doc__)
    gdalwarp = shutil.which("gdalwarp")
    if gdalwarp is None:
        raise SystemExit("gdalwarp is not on PATH")

    # The neighbourhood benchmark's DEM: one cached source for both.
    source = cached_source(args.data_dir / f"dem_{args.size}x{args.size}_float32.tif", build_dem,
                           args.size)
    te, res, (width, height) = target_grid(source)
    print(f"target grid {width} x {height} in {TARGET_CRS}, bilinear", flush=True)

    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}", flush=True)
    pairs = [("gridvane save_local", "gdalwarp -multi"),
             ("gridvane to_memory", "gdalwarp -multi -of MEM")]
    results, outputs = {}, {}
    with tempfile.TemporaryDirectory(prefix="gridvane-bench-", dir=args.data_dir) as scratch:
        # Each gridvane case, then its reference.
        for name in [name for pair in pairs for name in pair]:
            outputs[name] = Path(scratch) / (name.replace(" ", "_").replace("-", "") + ".tif")
            runs = [run_case(name, source, outputs[name], te, res, gdalwarp)
                    for _ in range(args.repeat)]
            results[name] = min(runs)
            seconds, peak, held = results[name]
            print(f"{name:24s} {seconds:8.2f} s   peak RSS {peak:8.0f} MiB   held {held:6.0f} MiB",
                  flush=True)
        share, worst = agreement(outputs["gridvane save_local"], outputs["gdalwarp -multi"])

    pixels = width * height
    print()
    for ours, theirs in pairs:
        (a, peak_a, held_a), (b, peak_b, _) = results[ours], results[theirs]
        print(f"{ours} vs {theirs}: {b / a:.2f}x the speed (floor 1.0x), "
              f"{peak_a / peak_b:.2f}x the peak (floor 2x), {held_a:.0f} MiB held (floor 1024) "
              f"({pixels / a / 1e6:.1f} vs {pixels / b / 1e6:.1f} Mpixel/s)")
    print(f"valid in both: {share:.1%} of the grid, largest difference {worst:.3g}")


if __name__ == "__main__":
    main()
