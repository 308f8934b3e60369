"""Remote sources ("s3://" and "/vsis3/") read natively, in both branches of the
pixel engine, from a real S3-compatible server over TLS that checks every
signature: each run equals the same chain over the local file, as GDAL reads it."""
import re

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
