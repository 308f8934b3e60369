"""Shared fixtures: small GeoTIFFs written with GDAL's own bindings, and a
local S3 endpoint (moto) for the upload tests."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal, osr

gdal.UseExceptions()

UTM33_GEOTRANSFORM = (500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0)


def utm33_wkt():
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    return srs.ExportToWkt()


def write_geotiff(path, bands, *, dtype=gdal.GDT_Float32, georef=True, tiled=False,
                  interleave="BAND", block=16, compress="NONE"):
    """Writes `bands` (a (count, height, width) array) to a GeoTIFF and returns its path.

    Tiled files use block x block tiles; striped files use `block` rows per strip,
    so even small rasters span several blocks and several chunks."""
    bands = np.asarray(bands)
    count, height, width = bands.shape
    options = [f"INTERLEAVE={interleave}", f"COMPRESS={compress}"]
    if tiled:
        options += ["TILED=YES", f"BLOCKXSIZE={block}", f"BLOCKYSIZE={block}"]
    else:
        options += [f"BLOCKYSIZE={block}"]
    driver = gdal.GetDriverByName("GTiff")
    dataset = driver.Create(str(path), width, height, count, dtype, options=options)
    if georef:
        dataset.SetGeoTransform(UTM33_GEOTRANSFORM)
        dataset.SetProjection(utm33_wkt())
    for index in range(count):
        dataset.GetRasterBand(index + 1).WriteArray(bands[index])
    dataset.FlushCache()
    dataset = None
    return str(path)


def cannot_open_missing(path):
    """The refusal of a path that does not exist, with GDAL's reason."""
    return f"Cannot open: {path}: No such file or directory"


def geojson_refusal_pattern(prefix, text):
    """The refusal of a GeoJSON text as a pattern: `prefix`, then GDAL's reason.

    GDAL's JSON reader names the state an unfinished text leaves it in
    differently behind its C and C++ entry points; the reason and the offset
    it gives are the same. A text GDAL has nothing to say about ends in ".".
    """
    from osgeo import ogr
    messages = []
    gdal.PushErrorHandler(lambda error_class, number, message: messages.append(message))
    try:
        ogr.CreateGeometryFromJson(text)
    finally:
        gdal.PopErrorHandler()
    if not messages:
        return re.escape(prefix + ".")
    offset = re.search(r" \(at offset \d+\)$", messages[-1])
    head = messages[-1].split(":")[0]
    return (re.escape(prefix + ": " + head + ":") + " .+"
            + (re.escape(offset.group(0)) if offset else ""))


def read_bands(path):
    """The raster as GDAL reads it, every band as float32: shape (count, height, width)."""
    dataset = gdal.Open(str(path))
    return dataset.ReadAsArray().astype(np.float32).reshape(
        dataset.RasterCount, dataset.RasterYSize, dataset.RasterXSize)


@pytest.fixture
def make_geotiff(tmp_path):
    """Factory: make_geotiff(name, count=3, width=70, height=45, **write_geotiff options).

    Pixel values are positive (1 to 100), so sums of bands never vanish; with an
    integer dtype they are rounded first."""
    def make(name="source.tif", count=3, width=70, height=45, seed=0, **options):
        rng = np.random.default_rng(seed)
        values = rng.uniform(1.0, 100.0, size=(count, height, width)).astype(np.float32)
        if options.get("dtype", gdal.GDT_Float32) not in (gdal.GDT_Float32, gdal.GDT_Float64):
            values = np.round(values)
        return write_geotiff(tmp_path / name, values, **options)
    return make


@pytest.fixture
def source_tif(make_geotiff):
    """A georeferenced, striped, band-interleaved three-band Float32 raster."""
    return make_geotiff()


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="session")
def moto_endpoint():
    """host:port of a moto S3 server on loopback, for the whole session."""
    server = Path(sys.executable).with_name("moto_server")
    if not server.exists():
        found = shutil.which("moto_server")
        if not found:
            pytest.fail("moto_server is not installed next to the interpreter")
        server = Path(found)
    port = _free_port()
    process = subprocess.Popen([str(server), "-H", "127.0.0.1", "-p", str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    endpoint = f"127.0.0.1:{port}"
    try:
        deadline = time.time() + 30
        while True:
            try:
                urllib.request.urlopen(f"http://{endpoint}/", timeout=1).close()
                break
            except Exception:
                if process.poll() is not None or time.time() > deadline:
                    pytest.fail("moto_server did not start")
                time.sleep(0.2)
        yield endpoint
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def s3_environment(endpoint):
    """The environment under which GDAL's /vsis3/ talks to `endpoint` with fake credentials."""
    return {
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_S3_ENDPOINT": endpoint,
        "AWS_HTTPS": "NO",
        "AWS_VIRTUAL_HOSTING": "FALSE",
        "CPL_AWS_AUTODETECT_EC2": "NO",
        "AWS_REGION": "us-east-1",
        "AWS_DEFAULT_REGION": "us-east-1",
    }


@pytest.fixture(scope="session")
def tls_store():
    """A real S3-compatible server over TLS on loopback with signatures checked
    (tests/fixtures/s3_tls_server.py), one for the whole session: a dict with
    its endpoint, CA file, bucket, a user's keys and a role's session keys."""
    script = Path(__file__).resolve().parents[1] / "fixtures" / "s3_tls_server.py"
    process = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = process.stdout.readline()
        if not line:
            pytest.fail("the TLS storage server did not start")
        yield json.loads(line)
    finally:
        process.stdin.close()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def tls_store_environment(store, *, session=False):
    """The environment under which GDAL's /vsis3/ and gridvane's native reader
    both address `store` as its user (or with the role's session keys)."""
    prefix = "session_" if session else ""
    env = {
        "AWS_ACCESS_KEY_ID": store[prefix + "access_key"],
        "AWS_SECRET_ACCESS_KEY": store[prefix + "secret_key"],
        "AWS_ENDPOINT_URL": store["endpoint"],
        "AWS_S3_ENDPOINT": store["endpoint"],
        "AWS_VIRTUAL_HOSTING": "FALSE",
        "CPL_AWS_AUTODETECT_EC2": "NO",
        "SSL_CERT_FILE": store["ca"],
        "CURL_CA_BUNDLE": store["ca"],  # read first, by GDAL and the native reader alike
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_REGION": "us-east-1",
        "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR",
        "GDAL_HTTP_MAX_RETRY": "0",
    }
    if session:
        env["AWS_SESSION_TOKEN"] = store["session_token"]
    return env


@pytest.fixture
def slow_vrt(tmp_path):
    """A small raster that is slow to read: a VRT stacking many full-size
    sources over one GeoTIFF, each read in turn for every window."""
    return write_slow_vrt(tmp_path)


def write_slow_vrt(tmp_path, sources=1000):
    """The slow_vrt raster with `sources` sources: its read time grows with them."""
    size = 2000
    base = tmp_path / "base.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(str(base), size, size, 1, gdal.GDT_Float32,
                                                   ["TILED=YES", "COMPRESS=DEFLATE"])
    dataset.GetRasterBand(1).WriteArray(
        np.random.default_rng(1).random((size, size), dtype=np.float32))
    dataset = None
    source = (f'<ComplexSource><SourceFilename relativeToVRT="0">{base}</SourceFilename>'
              f'<SourceBand>1</SourceBand><SrcRect xOff="0" yOff="0" xSize="{size}" '
              f'ySize="{size}"/><DstRect xOff="0" yOff="0" xSize="{size}" ySize="{size}"/>'
              '<ScaleRatio>{ratio}</ScaleRatio></ComplexSource>')
    body = "".join(source.format(ratio=1 + i / sources) for i in range(sources))
    vrt = tmp_path / "slow.vrt"
    vrt.write_text(f'<VRTDataset rasterXSize="{size}" rasterYSize="{size}">'
                   f'<VRTRasterBand dataType="Float32" band="1" blockYSize="16">{body}'
                   '</VRTRasterBand></VRTDataset>')
    return str(vrt)


def mount_namespaces():
    """Whether this machine lets a test mount a small file system of its own."""
    try:
        return subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                              capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def interrupted_run(command, env, wait_until_ready):
    """Runs `command`, sends it Ctrl-C (SIGINT) once wait_until_ready(process)
    returns, and gives (returncode, stdout, stderr). A process still running a
    minute later is killed."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env)
    try:
        wait_until_ready(process)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return process.returncode, stdout, stderr
