"""Remote sources ("s3://" and "/vsis3/") read natively, in both branches of the
pixel engine, from a real S3-compatible server over TLS that checks every
signature: each run equals the same chain over the local file, as GDAL reads it."""
import http.server
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import boto3
import numpy as np
import pytest
from osgeo import gdal

import gridvane
from conftest import tls_store_environment, write_geotiff

CLIP = ('{"type": "Polygon", "coordinates": [[[500100, 4099900], [501000, 4099900], '
        '[501000, 4099300], [500100, 4099900]]]}')


@pytest.fixture
def store(tls_store, monkeypatch):
    for name, value in tls_store_environment(tls_store).items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    return tls_store


def upload(store, local, key):
    client = boto3.client("s3", endpoint_url=f"https://{store['endpoint']}",
                          region_name="us-east-1", verify=store["ca"],
                          aws_access_key_id=store["access_key"],
                          aws_secret_access_key=store["secret_key"])
    with open(local, "rb") as body:
        client.put_object(Bucket=store["bucket"], Key=key, Body=body)
    return f"{store['bucket']}/{key}"


def scene(count, height, width, dtype, seed=1):
    rng = np.random.default_rng(seed)
    if dtype == gdal.GDT_UInt16:
        return rng.integers(0, 65535, size=(count, height, width)).astype(np.uint16)
    return rng.uniform(-500.0, 500.0, size=(count, height, width)).astype(np.float32)


LAYOUTS = [
    # name, dtype, tiled, interleave, compression, predictor
    ("deflate-p3-tiled-band", gdal.GDT_Float32, True, "BAND", "DEFLATE", 3),
    ("deflate-p1-striped-pixel", gdal.GDT_Float32, False, "PIXEL", "DEFLATE", 1),
    ("lzw-p2-tiled-pixel", gdal.GDT_UInt16, True, "PIXEL", "LZW", 2),
    ("lzw-p3-striped-band", gdal.GDT_Float32, False, "BAND", "LZW", 3),
    ("zstd-p2-striped-band", gdal.GDT_UInt16, False, "BAND", "ZSTD", 2),
    ("zstd-p3-tiled-pixel", gdal.GDT_Float32, True, "PIXEL", "ZSTD", 3),
    ("packbits-tiled-band", gdal.GDT_UInt16, True, "BAND", "PACKBITS", 1),
    ("none-striped-pixel", gdal.GDT_Float32, False, "PIXEL", "NONE", 1),
]


@pytest.mark.parametrize("name,dtype,tiled,interleave,compression,predictor", LAYOUTS,
                         ids=[layout[0] for layout in LAYOUTS])
def test_remote_run_equals_the_local_run(store, tmp_path, name, dtype, tiled, interleave,
                                         compression, predictor):
    # 53 x 37 with 16-pixel blocks: the last column and row of blocks are cut.
    local = str(tmp_path / f"{name}.tif")
    options = [f"COMPRESS={compression}", f"INTERLEAVE={interleave}", f"PREDICTOR={predictor}",
               "BLOCKYSIZE=16"] + (["TILED=YES", "BLOCKXSIZE=16"] if tiled else [])
    write_geotiff(local, scene(3, 37, 53, dtype), dtype=dtype, tiled=tiled,
                  interleave=interleave, compress=compression)
    # write_geotiff has no predictor option: rewrite with it.
    gdal.Translate(local + ".p.tif", local, creationOptions=options)
    local += ".p.tif"
    remote = upload(store, local, f"layouts/{name}.tif")
    chains = {  # both branches of the pixel engine
        "band math": lambda c: c.algebra("B3 - B1 * 2"),
        "clip": lambda c: c.algebra("B2 / (B1 + 1)").clip(CLIP),
        "reproject": lambda c: c.reproject("EPSG:4326", 0.0002, 0.0002).algebra("B1 + B2"),
        "reproject nearest, windows inside blocks": lambda c: c.reproject(
            "EPSG:32632", 41.0, 23.0, "nearest").algebra("B3"),
    }
    for path in (f"s3://{remote}", f"/vsis3/{remote}"):
        for what, build in chains.items():
            np.testing.assert_array_equal(build(gridvane.open(path)).to_memory().data(),
                                          build(gridvane.open(local)).to_memory().data(),
                                          err_msg=f"{path} {what}")


def test_sparse_blocks_read_as_nodata(store, tmp_path):
    local = str(tmp_path / "sparse.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(
        local, 48, 40, 1, gdal.GDT_Float32,
        options=["SPARSE_OK=TRUE", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
                 "COMPRESS=DEFLATE"])
    dataset.GetRasterBand(1).SetNoDataValue(-7.0)
    dataset.GetRasterBand(1).WriteArray(np.full((16, 16), 3.0, np.float32), 16, 16)
    dataset = None
    remote = upload(store, local, "sparse/sparse.tif")
    got = gridvane.open(f"s3://{remote}").algebra("B1 * 2").to_memory().data()
    want = gridvane.open(local).algebra("B1 * 2").to_memory().data()
    np.testing.assert_array_equal(got, want)
    assert got[0, 0] == -14.0 and got[20, 20] == 6.0


def test_session_credentials_read_the_source(tls_store, monkeypatch, tmp_path):
    for name, value in tls_store_environment(tls_store).items():
        monkeypatch.setenv(name, value)
    local = write_geotiff(tmp_path / "session.tif", scene(1, 20, 30, gdal.GDT_Float32))
    remote = upload(tls_store, local, "session/session.tif")
    for name, value in tls_store_environment(tls_store, session=True).items():
        monkeypatch.setenv(name, value)
    got = gridvane.open(f"s3://{remote}").algebra("B1 + 1").to_memory().data()
    np.testing.assert_array_equal(got, gridvane.open(local).algebra("B1 + 1").to_memory().data())


def test_streamed_and_saved_remote_runs_equal_the_local_ones(store, tmp_path):
    local = write_geotiff(tmp_path / "stream.tif", scene(2, 40, 33, gdal.GDT_Float32),
                          tiled=True, compress="DEFLATE")
    remote = "s3://" + upload(store, local, "stream/stream.tif")
    want = gridvane.open(local).algebra("B1 - B2").to_memory().data()
    gridvane.open(remote).algebra("B1 - B2").save_local(str(tmp_path / "out.tif"))
    np.testing.assert_array_equal(gdal.Open(str(tmp_path / "out.tif")).ReadAsArray(), want)
    queue = gridvane.open(remote).algebra("B1 - B2").iter_begin(2)
    rows = np.zeros_like(want)
    while (chunk := queue.next()) is not None:
        rows[chunk["y_offset"]:chunk["y_offset"] + chunk["height"]] = chunk["data"]
    np.testing.assert_array_equal(rows, want)


def test_refused_remote_source_leaves_existing_output(store, tmp_path):
    local = str(tmp_path / "jpeg.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(local, 16, 16, 1, gdal.GDT_Byte,
                                                   options=["COMPRESS=JPEG"])
    dataset.GetRasterBand(1).Fill(9)
    dataset = None
    path = "s3://" + upload(store, local, "refused/jpeg.tif")
    out = tmp_path / "existing.tif"
    out.write_bytes(b"keep me")
    message = f"Remote source not supported (compression JPEG): {path}"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        gridvane.open(path).algebra("B1").save_local(str(out))
    assert out.read_bytes() == b"keep me"


def test_damaged_tile_fails_the_run_naming_the_block(store, tmp_path):
    local = write_geotiff(tmp_path / "damaged.tif", scene(1, 32, 32, gdal.GDT_Float32),
                          tiled=True, compress="DEFLATE")
    dataset = gdal.Open(local)
    offset = int(dataset.GetRasterBand(1).GetMetadataItem("BLOCK_OFFSET_1_0", "TIFF"))
    dataset = None
    with open(local, "r+b") as f:  # break the zlib header of block 1
        f.seek(offset)
        f.write(b"\x00\x00")
    path = "s3://" + upload(store, local, "damaged/damaged.tif")
    out = tmp_path / "out.tif"
    message = f"Remote read failed: {path}: block 1: damaged DEFLATE data"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        gridvane.open(path).algebra("B1").save_local(str(out))
    assert not out.exists()


def test_other_engines_read_remote_sources_through_gdal(store, tmp_path):
    # JPEG is beyond the native reader; through GDAL the other engines read it.
    local = str(tmp_path / "jpeg_scene.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(local, 40, 30, 1, gdal.GDT_Byte,
                                                   options=["COMPRESS=JPEG", "TILED=YES"])
    dataset.GetRasterBand(1).WriteArray(
        np.random.default_rng(3).integers(0, 255, size=(30, 40)).astype(np.uint8))
    dataset.SetGeoTransform((500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0))
    dataset = None
    key = upload(store, local, "engines/jpeg_scene.tif")
    second = upload(store, local, "engines/jpeg_scene_2.tif")
    polygon = ('{"type": "Polygon", "coordinates": [[[500000, 4100000], [500600, 4100000], '
               '[500600, 4099400], [500000, 4100000]]]}')
    for path in (f"s3://{key}", f"/vsis3/{key}"):
        np.testing.assert_array_equal(gridvane.open(path).focal("max", 2).to_memory().data(),
                                      gridvane.open(local).focal("max", 2).to_memory().data())
        got, = gridvane.open(path).zonal_stats(polygon)
        want, = gridvane.open(local).zonal_stats(polygon)
        assert (got.count, got.sum, got.max) == (want.count, want.sum, want.max)
    got = gridvane.open_stack([f"s3://{key}", f"s3://{second}"]).temporal("mean")
    want = gridvane.open_stack([local, local]).temporal("mean")
    np.testing.assert_array_equal(got.to_memory().data(), want.to_memory().data())


class ConnectionCounter:
    """A loopback listener that counts the connections made to it."""

    def __init__(self):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.socket.settimeout(0.05)
        self.port = self.socket.getsockname()[1]
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                connection, _ = self.socket.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.count += 1
            connection.close()

    def settle(self):
        time.sleep(0.2)  # a connection under way is counted before the test looks
        return self.count

    def close(self):
        self.stop.set()
        self.thread.join()
        self.socket.close()


@pytest.fixture
def listener():
    counter = ConnectionCounter()
    yield counter
    counter.close()


POLYGON = ('{"type": "Polygon", "coordinates": [[[500000, 4100000], [500300, 4100000], '
           '[500300, 4099700], [500000, 4100000]]]}')

# Every entry that takes a remote path, given a path the entry has not seen yet.
PATH_ENTRIES = {
    "open": lambda path, local, out: gridvane.open(path),
    "open_stack": lambda path, local, out: gridvane.open_stack([local, path]),
    "save_s3 destination": lambda path, local, out: gridvane.open(local).algebra("B1").save_s3(
        path),
}


@pytest.mark.parametrize("prefix", ["s3://", "/vsis3/", "/vsis3_streaming/"])
@pytest.mark.parametrize("entry", list(PATH_ENTRIES))
def test_a_smuggled_host_in_the_path_reaches_no_socket(listener, store, tmp_path, prefix, entry):
    local = write_geotiff(tmp_path / "local.tif", scene(1, 8, 8, gdal.GDT_Float32))
    bucket = f"x@127.0.0.1:{listener.port}#"
    with pytest.raises(RuntimeError, match="^" + re.escape(f"Invalid S3 bucket name: '{bucket}'")):
        PATH_ENTRIES[entry](f"{prefix}{bucket}/k.tif", local, tmp_path / "out.tif")
    assert listener.settle() == 0


def test_keys_the_two_halves_would_read_differently_are_refused(store):
    path = f"s3://{store['bucket']}/layouts/../k.tif"
    with pytest.raises(RuntimeError, match=re.escape("Invalid S3 object key")):
        gridvane.open(path)


def drain(queue):
    while queue.next() is not None:
        pass


# Every entry of a chain or stack made while the store was sound, run after
# the endpoint has been changed to smuggle a host.
CHAIN_ENTRIES = {
    "get_info": lambda chain, stack, out: chain.get_info(),
    "to_memory": lambda chain, stack, out: chain.algebra("B1").to_memory(),
    "reproject": lambda chain, stack, out: chain.reproject("EPSG:4326", 0.001, 0.001).to_memory(),
    "save_local": lambda chain, stack, out: chain.algebra("B1").save_local(str(out)),
    "iter_begin": lambda chain, stack, out: drain(chain.algebra("B1").iter_begin(1)),
    "save_s3": lambda chain, stack, out: chain.algebra("B1").save_s3(
        "/vsis3/gridvane-remote/smuggled/out.tif"),
    "terrain": lambda chain, stack, out: chain.terrain(),
    "focal": lambda chain, stack, out: chain.focal("max", 1).to_memory(),
    "zonal_stats": lambda chain, stack, out: chain.zonal_stats(POLYGON),
    "temporal": lambda chain, stack, out: stack.temporal("mean"),
}


@pytest.mark.parametrize("variable", ["AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT"])
@pytest.mark.parametrize("entry", list(CHAIN_ENTRIES))
def test_a_smuggled_endpoint_reaches_no_socket(listener, store, tmp_path, monkeypatch, variable,
                                               entry):
    local = write_geotiff(tmp_path / "entry.tif", scene(1, 20, 20, gdal.GDT_Float32))
    path = "s3://" + upload(store, local, f"entries/{entry}-{variable}.tif")
    chain, stack = gridvane.open(path), gridvane.open_stack([path, path])
    for name in ("AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT"):
        monkeypatch.delenv(name)
    endpoint = f"x@127.0.0.1:{listener.port}"
    monkeypatch.setenv(variable, endpoint)
    form = {"AWS_ENDPOINT_URL": "[http[s]://]host[:port]", "AWS_S3_ENDPOINT": "host[:port], no scheme"}
    message = f"Invalid {variable} ({form[variable]}): '{endpoint}'"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        CHAIN_ENTRIES[entry](chain, stack, tmp_path / "out.tif")
    assert listener.settle() == 0
    assert not (tmp_path / "out.tif").exists()


def test_gdal_alone_would_send_the_smuggled_request(listener, store, monkeypatch):
    # What the refusals above prevent: GDAL's own open goes to the smuggled host.
    monkeypatch.setenv("AWS_S3_ENDPOINT", f"x@127.0.0.1:{listener.port}")
    gdal.SetConfigOption("GDAL_HTTP_TIMEOUT", "1")
    try:
        with pytest.raises(RuntimeError):
            gdal.Open(f"/vsis3/{store['bucket']}/never/read.tif")
    finally:
        gdal.SetConfigOption("GDAL_HTTP_TIMEOUT", None)
    assert listener.settle() >= 1


ECHOED_SECRETS = ["AKIAECHOEDKEYID00000", "echoed string to sign", "0123456789abcdef",
                  "echoed canonical request", "StringToSign", "CanonicalRequest",
                  "SignatureProvided", "AWSAccessKeyId"]

READS = {
    "get_info": lambda path: gridvane.open(path).get_info(),
    "pixel": lambda path: gridvane.open(path).algebra("B1").to_memory(),
    "focal": lambda path: gridvane.open(path).focal("max", 1).to_memory(),
    "zonal": lambda path: gridvane.open(path).zonal_stats(POLYGON),
}


@pytest.mark.parametrize("read", list(READS))
def test_an_error_reply_reaches_the_exception_as_code_and_message_only(store, monkeypatch, capfd,
                                                                      read):
    for name in ("AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT"):
        monkeypatch.setenv(name, store["misbehaving_endpoint"])
    path = f"s3://{store['bucket']}/{read}/error-reply"
    with pytest.raises(RuntimeError) as raised:
        READS[read](path)
    message = str(raised.value)
    assert message.startswith(f"Cannot open: {path}: "), message
    assert "AccessDenied" in message or "Access to the object is denied" in message, message
    for secret in ECHOED_SECRETS + [store["access_key"], store["secret_key"]]:
        assert secret not in message
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("variable", ["AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT"])
def test_either_endpoint_variable_alone_reads_the_one_store(store, tmp_path, monkeypatch,
                                                            variable):
    local = write_geotiff(tmp_path / "alone.tif", scene(2, 30, 40, gdal.GDT_UInt16),
                          dtype=gdal.GDT_UInt16, tiled=True, compress="DEFLATE")
    path = "s3://" + upload(store, local, f"alone/{variable}.tif")
    other = {"AWS_ENDPOINT_URL": "AWS_S3_ENDPOINT", "AWS_S3_ENDPOINT": "AWS_ENDPOINT_URL"}
    monkeypatch.delenv(other[variable])
    monkeypatch.delenv("AWS_VIRTUAL_HOSTING")  # path style follows from the endpoint
    for build in (lambda c: c.algebra("B2 - B1"), lambda c: c.focal("mean", 1)):
        np.testing.assert_array_equal(build(gridvane.open(path)).to_memory().data(),
                                      build(gridvane.open(local)).to_memory().data())


def test_a_profile_in_the_shared_files_signs_both_halves(store, tmp_path, monkeypatch):
    local = write_geotiff(tmp_path / "profile.tif", scene(2, 30, 40, gdal.GDT_Float32),
                          tiled=True, compress="LZW")
    path = "s3://" + upload(store, local, "profile/profile.tif")
    credentials = tmp_path / "credentials"
    credentials.write_text(f"[reader]\naws_access_key_id = {store['access_key']}\n"
                           f"aws_secret_access_key = {store['secret_key']}\n")
    config = tmp_path / "config"
    config.write_text("[profile reader]\nregion = us-east-1\n")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION", "AWS_REGION"):
        monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_PROFILE", "reader")
    monkeypatch.setenv("CPL_AWS_CREDENTIALS_FILE", str(credentials))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(config))
    for build in (lambda c: c.algebra("B1 * B2"), lambda c: c.focal("min", 1)):
        np.testing.assert_array_equal(build(gridvane.open(path)).to_memory().data(),
                                      build(gridvane.open(local)).to_memory().data())


def sample_values(dtype, count, height, width, seed):
    """Values over each type's range, beyond float32's exact integers where the type has them."""
    rng = np.random.default_rng(seed)
    info = {gdal.GDT_Byte: np.uint8, gdal.GDT_UInt16: np.uint16, gdal.GDT_Int16: np.int16,
            gdal.GDT_UInt32: np.uint32, gdal.GDT_Int32: np.int32, gdal.GDT_UInt64: np.uint64,
            gdal.GDT_Int64: np.int64}
    shape = (count, height, width)
    if dtype in info:
        limits = np.iinfo(info[dtype])
        return rng.integers(limits.min, limits.max, size=shape, dtype=info[dtype],
                            endpoint=True)
    kind = np.float32 if dtype == gdal.GDT_Float32 else np.float64
    return (rng.standard_normal(shape) * 1e6).astype(kind)


SAMPLE_TYPES = [gdal.GDT_Byte, gdal.GDT_UInt16, gdal.GDT_Int16, gdal.GDT_UInt32, gdal.GDT_Int32,
                gdal.GDT_UInt64, gdal.GDT_Int64, gdal.GDT_Float32, gdal.GDT_Float64]
SAMPLE_CASES = [
    (dtype, endianness, predictor)
    for dtype in SAMPLE_TYPES
    for endianness in ("LITTLE", "BIG")
    for predictor in ((1, 2, 3) if dtype in (gdal.GDT_Float32, gdal.GDT_Float64) else (1, 2))
]


@pytest.mark.parametrize(
    "dtype,endianness,predictor", SAMPLE_CASES,
    ids=[f"{gdal.GetDataTypeName(d)}-{e.lower()}-p{p}" for d, e, p in SAMPLE_CASES])
def test_every_sample_type_reads_as_gdal_reads_it_locally(store, tmp_path, dtype, endianness,
                                                         predictor):
    index = SAMPLE_CASES.index((dtype, endianness, predictor))
    tiled, interleave = index % 2 == 0, ("PIXEL", "BAND")[index // 2 % 2]
    compression = ("DEFLATE", "LZW", "ZSTD")[index % 3]
    name = f"{gdal.GetDataTypeName(dtype)}-{endianness}-p{predictor}"
    local = str(tmp_path / f"{name}.tif")
    options = [f"COMPRESS={compression}", f"PREDICTOR={predictor}", f"ENDIANNESS={endianness}",
               f"INTERLEAVE={interleave}", "BLOCKYSIZE=16"]
    if tiled:
        options += ["TILED=YES", "BLOCKXSIZE=16"]
    values = sample_values(dtype, 2, 37, 53, index)
    dataset = gdal.GetDriverByName("GTiff").Create(local, 53, 37, 2, dtype, options=options)
    for band in range(2):
        dataset.GetRasterBand(band + 1).WriteArray(values[band])
    dataset = None
    path = "s3://" + upload(store, local, f"types/{name}.tif")
    reference = gdal.Open(local)
    for band in (1, 2):
        want = reference.GetRasterBand(band).ReadAsArray(buf_type=gdal.GDT_Float32)
        np.testing.assert_array_equal(gridvane.open(path).algebra(f"B{band}").to_memory().data(),
                                      want, err_msg=f"{name} band {band}")


REFUSED_LAYOUTS = [
    # name, dtype, creation options, the refusal's reason
    ("nbits12", gdal.GDT_UInt16, ["NBITS=12", "COMPRESS=DEFLATE"], "NBITS 12 with UInt16"),
    ("half-float", gdal.GDT_Float32, ["NBITS=16"], "NBITS 16 with Float32"),
    ("complex", gdal.GDT_CInt16, [], "sample type CInt16"),
]


@pytest.mark.parametrize("name,dtype,options,reason", REFUSED_LAYOUTS,
                         ids=[layout[0] for layout in REFUSED_LAYOUTS])
def test_layouts_beyond_the_native_reader_are_refused_before_any_output(store, tmp_path, name,
                                                                       dtype, options, reason):
    local = str(tmp_path / f"{name}.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(local, 16, 16, 1, dtype, options=options)
    dataset.GetRasterBand(1).Fill(3)
    dataset = None
    path = "s3://" + upload(store, local, f"refused/{name}.tif")
    out = tmp_path / "out.tif"
    message = f"Remote source not supported ({reason}): {path}"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        gridvane.open(path).algebra("B1").save_local(str(out))
    assert not out.exists()


class SlowStore(http.server.ThreadingHTTPServer):
    """An anonymous plain-HTTP store of one object that serves the start of it
    (where GDAL finds the file's directories) and answers every other range
    slowly: nothing after the head ("stall") or a byte every 0.2 s ("drip")."""

    daemon_threads = True

    def __init__(self, body, mode):
        self.body, self.mode = body, mode
        self.slow_reply_started = threading.Event()
        self.closing = threading.Event()
        super().__init__(("127.0.0.1", 0), SlowStoreHandler)


class SlowStoreHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_HEAD(self):
        if not self.path.endswith("/slow.tif"):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.server.body)))
        self.end_headers()

    def do_GET(self):
        body = self.server.body
        if not self.path.endswith("/slow.tif"):
            self.send_error(404)
            return
        first, last = (int(v) for v in self.headers["Range"].split("=")[1].split("-"))
        last = min(last, len(body) - 1)
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        if first == 0:
            self.wfile.write(body[:last + 1])
            return
        self.server.slow_reply_started.set()
        for i in range(first, last + 1):  # at most a minute, then the connection closes
            if self.server.closing.wait(0.2 if self.server.mode == "drip" else 60):
                return
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()


SLOW_READ_SCRIPT = textwrap.dedent("""
    import sys
    import gridvane
    try:
        gridvane.open(sys.argv[1]).algebra("B1 + 1").to_memory()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        raise
    print("finished", flush=True)
""")


@pytest.mark.parametrize("mode", ["stall", "drip"])
def test_ctrl_c_stops_a_slow_fetch_within_a_second(tmp_path, mode):
    # The tiles lie past the first 16 KiB that GDAL reads to open the file.
    local = str(tmp_path / "slow.tif")
    gdal.Translate(local, gdal.GetDriverByName("MEM").Create("", 256, 256, 1, gdal.GDT_UInt16),
                   creationOptions=["TILED=YES", "COMPRESS=NONE"])
    with open(local, "rb") as f:
        body = f.read()
    server = SlowStore(body, mode)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update({"AWS_ENDPOINT_URL": f"127.0.0.1:{server.server_address[1]}", "AWS_HTTPS": "NO",
                "AWS_NO_SIGN_REQUEST": "YES", "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR"})
    def inside_the_fetch(process):
        assert server.slow_reply_started.wait(60), process.stderr.read()
        time.sleep(0.3)

    try:
        line, elapsed = time_to_interrupt(
            [sys.executable, "-c", SLOW_READ_SCRIPT, "s3://slow-store/slow.tif"], env,
            inside_the_fetch)
    finally:
        server.closing.set()
        server.shutdown()
        server.server_close()
    assert line.strip() == "interrupted"
    assert elapsed < 1.0, elapsed


def time_to_interrupt(command, env, wait_until_inside):
    """Runs `command`, sends it Ctrl-C once wait_until_inside(process) returns,
    and gives its next line of output and the seconds that line took."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env)
    try:
        wait_until_inside(process)
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = process.stdout.readline()
        elapsed = time.monotonic() - sent
        process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return line, elapsed


def store_path_of(wrap, bucket, tmp_path):
    """`wrap` around an S3 path of `bucket`: a path GDAL reads through /vsis3/."""
    inner = f"/vsis3/{bucket}/a.zip"
    if wrap == "vrt file" or wrap == "inline vrt":
        vrt = ('<VRTDataset rasterXSize="8" rasterYSize="8"><VRTRasterBand dataType="Float32" '
               f'band="1"><SimpleSource><SourceFilename>/vsis3/{bucket}/a.tif</SourceFilename>'
               '<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>')
        if wrap == "inline vrt":
            return vrt
        (tmp_path / "wrapped.vrt").write_text(vrt)
        return str(tmp_path / "wrapped.vrt")
    return {"plain": f"/vsis3/{bucket}/a.tif",
            "vsizip": f"/vsizip/{inner}/a.tif",
            "vsigzip": f"/vsigzip//vsis3/{bucket}/a.tif.gz",
            "vsisubfile": f"/vsisubfile/0_1000,/vsis3/{bucket}/a.tif",
            "gtiff_dir": f"GTIFF_DIR:1:/vsis3/{bucket}/a.tif"}[wrap]


WRAPS = ["plain", "vsizip", "vsigzip", "vsisubfile", "gtiff_dir", "vrt file", "inline vrt"]
WRAPPED_ENTRIES = {
    "get_info": lambda path, local, out: gridvane.open(path).get_info(),
    "to_memory": lambda path, local, out: gridvane.open(path).algebra("B1").to_memory(),
    "focal": lambda path, local, out: gridvane.open(path).focal("max", 1).to_memory(),
    "save_local to S3": lambda path, local, out: gridvane.open(local).algebra("B1").save_local(
        path),
}


@pytest.mark.parametrize("wrap", WRAPS)
@pytest.mark.parametrize("entry", list(WRAPPED_ENTRIES))
def test_a_host_smuggled_into_a_wrapped_s3_path_gets_no_request(listener, tls_store, monkeypatch,
                                                                tmp_path, wrap, entry):
    for name, value in tls_store_environment(tls_store, session=True).items():
        monkeypatch.setenv(name, value)
    local = write_geotiff(tmp_path / "local.tif", scene(1, 8, 8, gdal.GDT_Float32))
    bucket = f"127.0.0.1:{listener.port}#"
    path = store_path_of(wrap, bucket, tmp_path)
    with pytest.raises(RuntimeError, match=re.escape(f"Invalid S3 bucket name: '{bucket}'")):
        WRAPPED_ENTRIES[entry](path, local, tmp_path / "out.tif")
    assert listener.settle() == 0


@pytest.mark.parametrize("scheme", ["https://", "HTTPS://"])
def test_an_endpoint_url_with_its_scheme_reads_the_store(store, tmp_path, monkeypatch, scheme):
    local = write_geotiff(tmp_path / "scheme.tif", scene(2, 30, 40, gdal.GDT_Float32),
                          tiled=True, compress="DEFLATE")
    path = "s3://" + upload(store, local, "scheme/scheme.tif")
    monkeypatch.delenv("AWS_S3_ENDPOINT")
    monkeypatch.setenv("AWS_ENDPOINT_URL", f"{scheme}{store['endpoint']}/")
    monkeypatch.setenv("AWS_HTTPS", "NO")  # the scheme decides, as for the AWS tools
    for build in (lambda c: c.algebra("B2 - B1"), lambda c: c.focal("mean", 1)):
        np.testing.assert_array_equal(build(gridvane.open(path)).to_memory().data(),
                                      build(gridvane.open(local)).to_memory().data())


class ScriptedStore:
    """tests/fixtures/scripted_store.py: a plain-HTTP peer in a process of its
    own that gives every request one reply and counts the requests."""

    def __init__(self, status, reply):
        script = os.path.join(os.path.dirname(__file__), "..", "fixtures", "scripted_store.py")
        self.process = subprocess.Popen([sys.executable, script, str(status), reply],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.endpoint = f"127.0.0.1:{int(self.process.stdout.readline())}"

    @property
    def count(self):
        self.process.stdin.write("count\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def s3_error(code, message, **fields):
    extra = "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())
    return (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
            f"<Message>{message}</Message>{extra}</Error>")


@pytest.mark.parametrize("entry", list(READS))
def test_a_redirect_reply_takes_no_request_elsewhere_now_or_later(listener, store, tmp_path,
                                                                  monkeypatch, entry):
    local = write_geotiff(tmp_path / "redirect.tif", scene(1, 20, 20, gdal.GDT_Float32))
    path = "s3://" + upload(store, local, f"redirect/{entry}.tif")
    redirecting = ScriptedStore(301, s3_error(
        "PermanentRedirect", "The bucket you are attempting to access must be addressed using "
        "the specified endpoint.", Bucket=store["bucket"], Endpoint=f"127.0.0.1:{listener.port}"))
    try:
        for name in ("AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT"):
            monkeypatch.delenv(name)
        monkeypatch.setenv("AWS_ENDPOINT_URL", f"http://{redirecting.endpoint}")
        with pytest.raises(RuntimeError, match="redirected the request to 127.0.0.1"):
            READS[entry](path)
        assert 1 <= redirecting.count <= 3
    finally:
        redirecting.close()
    assert listener.settle() == 0
    # The next call of the process, on the store configured then, reads there.
    monkeypatch.setenv("AWS_ENDPOINT_URL", f"https://{store['endpoint']}")
    np.testing.assert_array_equal(gridvane.open(path).algebra("B1").to_memory().data(),
                                  gridvane.open(local).algebra("B1").to_memory().data())
    assert listener.settle() == 0


@pytest.mark.parametrize("entry", list(READS))
def test_a_region_reply_does_not_make_the_call_loop(store, monkeypatch, entry):
    looping = ScriptedStore(400, s3_error(
        "AuthorizationHeaderMalformed", "the region 'us-east-1' is wrong; expecting "
        "'eu-west-1'", Region="eu-west-1"))
    try:
        for name in ("AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT"):
            monkeypatch.delenv(name)
        monkeypatch.setenv("AWS_ENDPOINT_URL", f"http://{looping.endpoint}")
        with pytest.raises(RuntimeError, match="eu-west-1"):
            READS[entry](f"s3://{store['bucket']}/region/{entry}.tif")
        assert 1 <= looping.count <= 3
    finally:
        looping.close()


@pytest.mark.parametrize("entry", list(READS))
def test_a_key_the_store_refuses_reads_nothing_an_earlier_call_cached(store, tmp_path,
                                                                     monkeypatch, entry):
    local = write_geotiff(tmp_path / "cached.tif", scene(1, 20, 20, gdal.GDT_Float32))
    path = "s3://" + upload(store, local, f"cached/{entry}.tif")
    READS[entry](path)  # fills GDAL's caches under the sound key
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIANOTAKEYOFTHESTORE")
    with pytest.raises(RuntimeError) as raised:
        READS[entry](path)
    message = str(raised.value)
    assert "InvalidAccessKeyId" in message or "SignatureDoesNotMatch" in message, message
    assert "not recognized as a supported file format" not in message
    assert "AKIANOTAKEYOFTHESTORE" not in message and store["secret_key"] not in message


def test_iter_begin_takes_the_store_when_it_is_called(listener, store, tmp_path, monkeypatch):
    local = write_geotiff(tmp_path / "pinned.tif", scene(1, 40, 30, gdal.GDT_Float32))
    path = "s3://" + upload(store, local, "pinned/pinned.tif")
    want = gridvane.open(local).algebra("B1 * 3").to_memory().data()
    for attempt in range(3):
        queue = gridvane.open(path).algebra("B1 * 3").iter_begin(1)
        monkeypatch.setenv("AWS_ENDPOINT_URL", f"127.0.0.1:{listener.port}")
        monkeypatch.setenv("AWS_S3_ENDPOINT", f"127.0.0.1:{listener.port}")
        rows = np.zeros_like(want)
        while (chunk := queue.next()) is not None:
            rows[chunk["y_offset"]:chunk["y_offset"] + chunk["height"]] = chunk["data"]
        np.testing.assert_array_equal(rows, want)
        monkeypatch.setenv("AWS_ENDPOINT_URL", store["endpoint"])
        monkeypatch.setenv("AWS_S3_ENDPOINT", store["endpoint"])
    assert listener.settle() == 0


def test_a_shorter_gdal_time_limit_of_the_user_holds(store, monkeypatch):
    # A peer that takes connections and never answers: only a time limit ends the read.
    for name in ("AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT"):
        monkeypatch.setenv(name, store["silent_endpoint"])
    monkeypatch.setenv("GDAL_HTTP_TIMEOUT", "1")
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Cannot open: "):
        gridvane.open(f"s3://{store['bucket']}/silent/never.tif").get_info()
    assert time.monotonic() - started < 8  # far below the call's own limits


@pytest.mark.parametrize("entry", ["pixel", "focal"])
def test_both_halves_trust_the_one_ca_file(store, tmp_path, monkeypatch, entry):
    local = write_geotiff(tmp_path / "ca.tif", scene(1, 20, 20, gdal.GDT_Float32))
    path = "s3://" + upload(store, local, f"ca/{entry}.tif")
    system = tmp_path / "other-ca.pem"  # a CA file that does not know the store
    system.write_text(open(store["ca"]).read().replace("BEGIN", "XBEGIN").replace("END", "XEND"))
    monkeypatch.setenv("CURL_CA_BUNDLE", store["ca"])
    monkeypatch.setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt")
    np.testing.assert_array_equal(READS[entry](path).data(),
                                  READS[entry](local).data())


def test_a_profile_that_does_not_exist_is_named(store, tmp_path, monkeypatch):
    credentials = tmp_path / "credentials"
    credentials.write_text("[reader]\naws_access_key_id = a\naws_secret_access_key = b\n")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_PROFILE", "absent")
    monkeypatch.setenv("CPL_AWS_CREDENTIALS_FILE", str(credentials))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "config"))
    with pytest.raises(RuntimeError, match=re.escape("AWS profile not found: 'absent'")):
        gridvane.open(f"s3://{store['bucket']}/profile/any.tif").get_info()


SILENT_READ_SCRIPT = textwrap.dedent("""
    import sys
    import gridvane
    print("ready", flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        raise
    except RuntimeError as error:
        print("failed", error, flush=True)
    print("finished", flush=True)
""")

SILENT_CALLS = {
    "get_info": "gridvane.open(sys.argv[1]).get_info()",
    "to_memory": "gridvane.open(sys.argv[1]).algebra('B1').to_memory()",
    "zonal_stats": "gridvane.open(sys.argv[1]).zonal_stats(sys.argv[2])",
}


@pytest.mark.parametrize("call", list(SILENT_CALLS))
def test_ctrl_c_stops_a_metadata_read_of_a_store_that_never_answers(tls_store, call):
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(tls_store_environment(tls_store))
    env["AWS_ENDPOINT_URL"] = env["AWS_S3_ENDPOINT"] = tls_store["silent_endpoint"]
    script = SILENT_READ_SCRIPT.format(call=SILENT_CALLS[call])

    def inside_the_read(process):
        assert process.stdout.readline().strip() == "ready"
        time.sleep(1.5)  # well inside the read: the TLS handshake waits 10 s

    line, elapsed = time_to_interrupt(
        [sys.executable, "-c", script, f"s3://{tls_store['bucket']}/silent/{call}.tif", POLYGON],
        env, inside_the_read)
    assert line.strip() == "interrupted"
    assert elapsed < 2.0, elapsed
