#!/usr/bin/env python3
"""Band math over a remote cloud-optimised GeoTIFF: gridvane's native reader
against GDAL's own /vsis3/ read of the same object and against the local file.

Builds (once, cached) an 8000 x 8000, two-band UInt16 COG (DEFLATE with the
horizontal predictor, 512 x 512 tiles), serves it from a real S3-compatible
server on loopback over TLS with signatures checked
(tests/fixtures/s3_tls_server.py), and times
    (B2 - B1) / (B2 + B1)
into memory:
1. gridvane to_memory() on s3://: the native reader;
2. GDAL's /vsis3/ read of both bands plus numpy, with the settings a user who
   knows GDAL would give it (no directory listing, merged and parallel range
   requests, a large block cache);
3. gridvane to_memory() on the local file;
and, for scale, what the store itself delivers: one GET of the whole object
with boto3 (the fastest the loopback server serves these bytes). The server
keeps objects in Python and copies the whole object for every ranged GET, so
each of the run's ranged GETs costs it about as much as the one whole GET:
against it the native read is bounded by its number of GETs, not by its bytes.

Every case runs in a child interpreter of its own. Not part of the test suite.

    .venv/bin/python bench/bench_remote.py [--data-dir DIR] [--size N] [--repeat K]
"""
import json
import os
import subprocess
import sys
from pathlib import Path

from bench_support import cached_source, georeference, parse_arguments, run_child, strips

ROOT = Path(__file__).resolve().parents[1]
EXPRESSION = "(B2 - B1) / (B2 + B1)"
KEY = "bench/remote.tif"


def build_source(path, size):
    """A size x size two-band UInt16 COG of smooth fields plus noise."""
    import numpy as np
    from osgeo import gdal

    gdal.UseExceptions()
    tmp = path.with_suffix(".partial.tif")
    mem = gdal.GetDriverByName("MEM").Create("", size, size, 2, gdal.GDT_UInt16)
    georeference(mem)
    rng = np.random.default_rng(7)
    columns = np.arange(size, dtype=np.float32)
    for y0, rows, yy in strips(size):
        for band in range(2):
            field = (1500 + 800 * band + 600 * np.sin(columns / (300 + 50 * band))
                     + 500 * np.cos(yy / (400 + 70 * band)))
            strip = (field + rng.integers(0, 200, size=(rows, size))).astype(np.uint16)
            mem.GetRasterBand(band + 1).WriteArray(strip, 0, y0)
    gdal.Translate(str(tmp), mem, format="COG",
                   creationOptions=["COMPRESS=DEFLATE", "PREDICTOR=2", "BLOCKSIZE=512",
                                    "OVERVIEWS=NONE", "BIGTIFF=YES", "NUM_THREADS=ALL_CPUS"])
    mem = None
    tmp.rename(path)


def store_environment(store):
    """Both GDAL's /vsis3/ and the native reader address the store as its user."""
    return {
        "AWS_ACCESS_KEY_ID": store["access_key"], "AWS_SECRET_ACCESS_KEY": store["secret_key"],
        "AWS_ENDPOINT_URL": store["endpoint"], "AWS_S3_ENDPOINT": store["endpoint"],
        "AWS_VIRTUAL_HOSTING": "FALSE", "CPL_AWS_AUTODETECT_EC2": "NO",
        "CURL_CA_BUNDLE": store["ca"], "SSL_CERT_FILE": store["ca"],
        "AWS_DEFAULT_REGION": "us-east-1", "AWS_REGION": "us-east-1",
    }


# GDAL's best settings for reading a COG over HTTP.
GDAL_REMOTE_SETTINGS = {
    "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR",
    "GDAL_HTTP_MERGE_CONSECUTIVE_RANGES": "YES",
    "GDAL_HTTP_MULTIPLEX": "YES",
    "GDAL_CACHEMAX": "2048",
    "VSI_CACHE": "TRUE",
    "CPL_VSIL_CURL_ALLOWED_EXTENSIONS": ".tif",
    "GDAL_NUM_THREADS": "ALL_CPUS",
}

CASES = {
    "gridvane native s3://": ("s3", """
import gridvane
chain = gridvane.open(SOURCE).algebra(EXPRESSION)
start = time.perf_counter()
data = chain.to_memory().data()
elapsed = time.perf_counter() - start
"""),
    "GDAL /vsis3/ + numpy": ("vsis3", """
import numpy as np
from osgeo import gdal
for name, value in SETTINGS.items():
    gdal.SetConfigOption(name, value)
start = time.perf_counter()
dataset = gdal.Open(SOURCE)
b1, b2 = (dataset.GetRasterBand(i).ReadAsArray().astype(np.float32) for i in (1, 2))
data = (b2 - b1) / (b2 + b1)
elapsed = time.perf_counter() - start
"""),
    "store: one GET of it": ("store", """
import boto3
client = boto3.client("s3", endpoint_url="https://" + STORE["endpoint"], region_name="us-east-1",
                      verify=STORE["ca"], aws_access_key_id=STORE["access_key"],
                      aws_secret_access_key=STORE["secret_key"])
start = time.perf_counter()
data = client.get_object(Bucket=STORE["bucket"], Key=SOURCE)["Body"].read()
elapsed = time.perf_counter() - start
"""),
    "gridvane local file": ("local", """
import gridvane
chain = gridvane.open(SOURCE).algebra(EXPRESSION)
start = time.perf_counter()
data = chain.to_memory().data()
elapsed = time.perf_counter() - start
"""),
}


def main():
    args = parse_arguments(__doc__)
    local = cached_source(args.data_dir / f"bench_remote_{args.size}x{args.size}_uint16_cog.tif",
                          build_source, args.size)
    server = subprocess.Popen([sys.executable, str(ROOT / "tests/fixtures/s3_tls_server.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        store = json.loads(server.stdout.readline())
        import boto3
        client = boto3.client("s3", endpoint_url=f"https://{store['endpoint']}",
                              region_name="us-east-1", verify=store["ca"],
                              aws_access_key_id=store["access_key"],
                              aws_secret_access_key=store["secret_key"])
        print(f"uploading {local.stat().st_size / 2**20:.0f} MiB ...", flush=True)
        client.upload_file(str(local), store["bucket"], KEY)
        os.environ.update(store_environment(store))
        sources = {"s3": f"s3://{store['bucket']}/{KEY}",
                   "vsis3": f"/vsis3/{store['bucket']}/{KEY}", "store": KEY,
                   "local": str(local)}

        print(f"\nUInt16 COG, {args.size} x {args.size} x 2, TLS store on loopback, "
              f"{os.cpu_count()} CPUs")
        results = {}
        for name, (kind, body) in CASES.items():
            prelude = ("import json, time\n"
                       f"SOURCE = {sources[kind]!r}\nEXPRESSION = {EXPRESSION!r}\n"
                       f"SETTINGS = {GDAL_REMOTE_SETTINGS!r}\nSTORE = {store!r}\n")
            script = prelude + body + "print(json.dumps({'elapsed': elapsed}))\n"
            results[name] = min(run_child(name, script) for _ in range(args.repeat))
            seconds, peak, _ = results[name]
            print(f"  {name:24s} {seconds:8.2f} s   peak RSS {peak:8.0f} MiB", flush=True)
        native = results["gridvane native s3://"][0]
        for other in ("GDAL /vsis3/ + numpy", "gridvane local file", "store: one GET of it"):
            print(f"  native s3:// vs {other}: {results[other][0] / native:.2f}x "
                  f"(native takes {native / results[other][0]:.2f}x its time)")
    finally:
        server.stdin.close()
        server.wait(timeout=60)


if __name__ == "__main__":
    main()
