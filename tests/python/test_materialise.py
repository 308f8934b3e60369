"""Running chains: in-memory results and local GeoTIFFs, checked against numpy
over the source as GDAL reads it, and the output file as GDAL reads it."""
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal, osr

import gridvane
from conftest import (UTM33_GEOTRANSFORM, cannot_open_missing, geojson_refusal_pattern, read_bands,
                      utm33_wkt, write_geotiff)

# (gridvane expression, the same over numpy bands b[0], b[1], b[2])
BAND_MATH = [
    ("B1 * 2", lambda b: b[0] * np.float32(2)),
    ("(B3 - B1) / (B3 + B1)", lambda b: (b[2] - b[0]) / (b[2] + b[0])),
    ("B2 + B3 * 0.5 - 1", lambda b: b[1] + b[2] * np.float32(0.5) - np.float32(1)),
    ("(B2 - B1) * (B3 - B2) / 7.25", lambda b: (b[1] - b[0]) * (b[2] - b[1]) / np.float32(7.25)),
    ("B3", lambda b: b[2]),
]

SOURCES = {
    "striped": dict(),
    "tiled": dict(tiled=True),
    "pixel-interleaved": dict(interleave="PIXEL"),
    "tiled-pixel-uint16": dict(tiled=True, interleave="PIXEL", dtype=gdal.GDT_UInt16),
    "no-georef": dict(georef=False),
}


def close_to(actual, expected):
    np.testing.assert_allclose(actual, expected, rtol=2e-6, atol=2e-6)


def polygon(ring):
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


def map_point(col, row):
    g = UTM33_GEOTRANSFORM
    return [g[0] + col * g[1] + row * g[2], g[3] + col * g[4] + row * g[5]]


def pixel_box(col0, row0, col1, row1):
    """A closed ring around pixel coordinates (col0, row0)-(col1, row1) of the UTM grid."""
    return [map_point(col0, row0), map_point(col1, row0), map_point(col1, row1),
            map_point(col0, row1), map_point(col0, row0)]


@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
@pytest.mark.parametrize("expression, reference", BAND_MATH, ids=[e for e, _ in BAND_MATH])
def test_to_memory_band_math_matches_numpy(make_geotiff, source, expression, reference):
    path = make_geotiff(**source)
    result = gridvane.open(path).algebra(expression).to_memory()
    expected = reference(read_bands(path))
    assert (result.width, result.height) == (70, 45)
    data = result.data()
    assert data.dtype == np.float32 and data.shape == (45, 70) and data.flags.c_contiguous
    close_to(data, expected)


def test_the_last_algebra_decides_and_bands_of_earlier_ones_stay_readable(source_tif):
    bands = read_bands(source_tif)
    result = gridvane.open(source_tif).algebra("B2").algebra("B3 - B1").to_memory()
    close_to(result.data(), bands[2] - bands[0])


def test_raster_result_properties_and_fresh_copies(source_tif):
    chain = gridvane.open(source_tif).algebra("B1 + B2")
    result = chain.to_memory()
    assert type(result.width) is int and type(result.height) is int
    assert (result.width, result.height) == (70, 45)
    assert result.proj == gdal.Open(source_tif).GetProjectionRef()
    first = result.data()
    first[:] = -1.0
    second = result.data()
    assert second is not first
    close_to(second, read_bands(source_tif)[:2].sum(axis=0))
    with pytest.raises(AttributeError):
        result.width = 3
    with pytest.raises(AttributeError):
        result.proj = ""
    assert chain.to_memory() is not result


def test_a_one_pixel_source(make_geotiff):
    path = make_geotiff(count=2, width=1, height=1)
    data = gridvane.open(path).algebra("B2 - B1").to_memory().data()
    bands = read_bands(path)
    assert data.shape == (1, 1)
    close_to(data, bands[1] - bands[0])


def test_to_memory_of_a_chain_without_runnable_steps_is_refused(source_tif):
    message = ("Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
               "zonal_stats() operation.")
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        gridvane.open(source_tif).reproject("EPSG:4326").to_memory()


def test_to_memory_of_a_missing_source(tmp_path):
    missing = str(tmp_path / "absent.tif")
    with pytest.raises(RuntimeError, match="^" + re.escape(cannot_open_missing(missing)) + "$"):
        gridvane.open(missing).algebra("B1").to_memory()


def test_to_memory_refuses_a_result_larger_than_the_free_memory(source_tif):
    # 2e6 x 2e6 float pixels are 16 TB: far beyond any free memory.
    huge = gridvane.open(source_tif).reproject("EPSG:32633", 0.00105, 0.000675).algebra("B1")
    with pytest.raises(MemoryError) as raised:
        huge.to_memory()
    assert re.fullmatch(r"raster requires \d+ MB but only \d+ MB is safely "
                        r"available\. Use iter_begin\(\) to stream chunks instead\.",
                        str(raised.value))


# --- work beyond memory -------------------------------------------------------

# Each case runs in a child whose address space is capped at 3 GB: a refusal
# that came after a large allocation would fail that allocation instead.
BEYOND_MEMORY_SCRIPT = textwrap.dedent("""
    import json, resource, sys, time
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    import gridvane
    source, wide, widest, out, case = sys.argv[1:]
    cases = {
        "focal_radius_23169": lambda: gridvane.open(wide).focal("mean", 23169).to_memory(),
        "focal_radius_2^30": lambda: gridvane.open(wide).focal("mean", 2 ** 30).to_memory(),
        "texture_window_46339": lambda: gridvane.open(wide).texture(
            window=46339, val_min=1.0, val_max=2.0).iter_begin(1).next(),
        "texture_window_2^31-1": lambda: gridvane.open(wide).texture(
            window=2 ** 31 - 1).to_memory(),
        "reproject_to_memory": lambda: gridvane.open(source).reproject(
            "EPSG:32633", 0.01, 0.01).algebra("B1").to_memory(),
        "reproject_save_local": lambda: gridvane.open(source).reproject(
            "EPSG:32633", 0.01, 0.01).algebra("B1").save_local(out),
        "reproject_iter_begin": lambda: gridvane.open(source).reproject(
            "EPSG:32633", 0.01, 0.01).algebra("B1").iter_begin(1).next(),
        "temporal_stack": lambda: gridvane.open_stack([wide] * 3).temporal("mean"),
        "zonal_stats": lambda: gridvane.open(widest).zonal_stats(json.dumps({
            "type": "Polygon", "coordinates": [[[0, 0], [9, 0], [9, -3], [0, -3], [0, 0]]]})),
    }
    started = time.monotonic()
    try:
        cases[case]()
        report = {"error": None}
    except BaseException as error:
        report = {"type": type(error).__name__, "error": str(error)}
    report["seconds"] = time.monotonic() - started
    print(json.dumps(report))
""")

HOST_REFUSAL = r"Run requires \d+ MB of host memory but only \d+ MB is free\."
DEVICE_REFUSAL = r"Run requires \d+ MB of device memory but only 256 MB is free\."
RESULT_REFUSAL = (r"raster requires \d+ MB but only \d+ MB is safely available\. "
                  r"Use iter_begin\(\) to stream chunks instead\.")


def sourceless_vrt(path, width, height):
    """A raster of any size that takes no room: a VRT band without sources reads as zeros."""
    path.write_text(f'<VRTDataset rasterXSize="{width}" rasterYSize="{height}">'
                    "<GeoTransform>0, 1, 0, 0, 0, -1</GeoTransform>"
                    '<VRTRasterBand dataType="Float32" band="1"/></VRTDataset>')
    return str(path)


@pytest.mark.parametrize("case, device_memory, kind, message", [
    # 2 000 000 columns with a halo of 23169 rows: tiles of hundreds of GB
    ("focal_radius_23169", None, "MemoryError", HOST_REFUSAL),
    ("texture_window_46339", None, "MemoryError", HOST_REFUSAL),
    # refused as arguments before any sizing
    ("focal_radius_2^30", None, "RuntimeError", r"focal: radius must be at most \d+.*"),
    ("texture_window_2^31-1", None, "RuntimeError", r"texture: window must be at most \d+.*"),
    # a 30 m scene onto 0.01 m pixels: 210000 x 135000
    ("reproject_to_memory", None, "MemoryError", RESULT_REFUSAL),
    ("reproject_save_local", "256M", "MemoryError", DEVICE_REFUSAL),
    ("reproject_iter_begin", "256M", "MemoryError", DEVICE_REFUSAL),
    ("temporal_stack", "256M", "MemoryError", DEVICE_REFUSAL),
    # 2e9 columns: one block of rows takes tens of GB
    ("zonal_stats", None, "MemoryError", HOST_REFUSAL),
])
def test_work_beyond_memory_is_refused_before_it_allocates(source_tif, tmp_path, case,
                                                            device_memory, kind, message):
    wide = sourceless_vrt(tmp_path / "wide.vrt", 2_000_000, 64)
    widest = sourceless_vrt(tmp_path / "widest.vrt", 2_000_000_000, 4)
    out = tmp_path / "out.tif"
    env = dict(os.environ)
    env.pop("CUDAHOST_DEVICE_MEMORY", None)
    if device_memory:
        env["CUDAHOST_DEVICE_MEMORY"] = device_memory
    done = subprocess.run([sys.executable, "-c", BEYOND_MEMORY_SCRIPT, source_tif, wide, widest,
                           str(out), case], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["type"] == kind and re.fullmatch(message, report["error"]), report
    assert report["seconds"] < 5.0, report
    assert not out.exists()


# --- clip ---------------------------------------------------------------------

CLIPS = {
    "polygon": [pixel_box(10.5, 5.5, 30.5, 19.5)],
    "multipolygon": [pixel_box(10.5, 5.5, 30.5, 19.5), pixel_box(40.5, 25.5, 60.5, 40.5)],
}


def clip_geojson(boxes):
    if len(boxes) == 1:
        return polygon(boxes[0])
    return json.dumps({"type": "MultiPolygon", "coordinates": [[box] for box in boxes]})


def inside_and_outside(shape, boxes):
    """Pixels surely inside a box and surely outside every box (one pixel of margin)."""
    rows, cols = np.indices(shape)
    inside = np.zeros(shape, bool)
    near = np.zeros(shape, bool)
    for ring in boxes:
        g = UTM33_GEOTRANSFORM
        col0, col1 = sorted(((ring[0][0] - g[0]) / g[1], (ring[2][0] - g[0]) / g[1]))
        row0, row1 = sorted(((ring[0][1] - g[3]) / g[5], (ring[2][1] - g[3]) / g[5]))
        inside |= ((cols >= col0 + 1) & (cols + 1 <= col1 - 1)
                   & (rows >= row0 + 1) & (rows + 1 <= row1 - 1))
        near |= (cols >= col0 - 2) & (cols <= col1 + 1) & (rows >= row0 - 2) & (rows <= row1 + 1)
    return inside, ~near


@pytest.mark.parametrize("boxes", CLIPS.values(), ids=CLIPS.keys())
def test_clip_keeps_the_band_math_inside_and_zeroes_outside(make_geotiff, boxes):
    path = make_geotiff(tiled=True)
    expected = (lambda b: (b[2] - b[0]) / (b[2] + b[0]))(read_bands(path))
    data = gridvane.open(path).algebra("(B3 - B1) / (B3 + B1)").clip(
        clip_geojson(boxes)).to_memory().data()
    inside, outside = inside_and_outside(data.shape, boxes)
    assert inside.sum() > 100 and outside.sum() > 100
    close_to(data[inside], expected[inside])
    assert np.all(data[outside] == 0.0)


def test_clip_order_in_the_chain_does_not_matter(source_tif):
    geojson = clip_geojson(CLIPS["polygon"])
    before = gridvane.open(source_tif).clip(geojson).algebra("B1 * 2").to_memory().data()
    after = gridvane.open(source_tif).algebra("B1 * 2").clip(geojson).to_memory().data()
    np.testing.assert_array_equal(before, after)


CLIP_SQUARE = {"type": "Polygon", "coordinates": [[[0, 0], [9, 0], [9, 9], [0, 9], [0, 0]]]}
CLIP_FEATURE = {"type": "Feature", "properties": {}, "geometry": CLIP_SQUARE}


CLIP_REFUSAL = "Invalid GeoJSON for clip operation"


@pytest.mark.parametrize("text, pattern", [
    ("{not json", lambda: geojson_refusal_pattern(CLIP_REFUSAL, "{not json")),
    ("", lambda: geojson_refusal_pattern(CLIP_REFUSAL, "")),
    (json.dumps({"type": "Circle", "radius": 5}), lambda: re.escape(CLIP_REFUSAL + ".")),
    (json.dumps(CLIP_FEATURE),
     lambda: re.escape(CLIP_REFUSAL + ": a Feature is not a geometry; pass its geometry")),
    (json.dumps({"type": "FeatureCollection", "features": [CLIP_FEATURE]}),
     lambda: re.escape(CLIP_REFUSAL + ": a FeatureCollection is not a geometry; pass its "
                       "geometries as a MultiPolygon")),
], ids=["not-json", "empty", "no-geometry-type", "feature", "feature-collection"])
def test_clip_with_text_that_gives_no_geometry_is_refused_when_run(source_tif, capfd, text,
                                                                   pattern):
    chain = gridvane.open(source_tif).algebra("B1").clip(text)
    capfd.readouterr()
    seen = []
    gdal.PushErrorHandler(lambda error_class, number, message: seen.append(message))
    try:
        with pytest.raises(RuntimeError) as raised:
            chain.to_memory()
    finally:
        gdal.PopErrorHandler()
    assert re.fullmatch(pattern(), str(raised.value)), str(raised.value)
    assert seen == [], "GDAL's words stay in the exception"
    assert "ERROR" not in capfd.readouterr().err


# --- save_local ---------------------------------------------------------------

def assert_gridvane_geotiff(path, expected, geotransform, wkt):
    dataset = gdal.Open(str(path))
    assert dataset.GetDriver().ShortName == "GTiff"
    assert dataset.RasterCount == 1
    band = dataset.GetRasterBand(1)
    assert band.DataType == gdal.GDT_Float32
    assert band.GetBlockSize() == [512, 512]
    structure = dataset.GetMetadata("IMAGE_STRUCTURE")
    assert structure.get("COMPRESSION") == "DEFLATE"
    assert structure.get("PREDICTOR") == "3"
    with open(path, "rb") as handle:
        assert handle.read(4) in (b"II+\x00", b"MM\x00+")  # BigTIFF
    assert dataset.GetGeoTransform() == pytest.approx(geotransform)
    if wkt:
        written = osr.SpatialReference(wkt=dataset.GetProjectionRef())
        assert written.IsSame(osr.SpatialReference(wkt=wkt))
    close_to(band.ReadAsArray(), expected)


@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_save_local_writes_the_band_math_as_a_tiled_deflate_bigtiff(make_geotiff, tmp_path,
                                                                     source):
    path = make_geotiff(**source)
    output = tmp_path / "out.tif"
    assert gridvane.open(path).algebra("(B3 - B1) / (B3 + B1)").save_local(str(output)) is None
    reference = gdal.Open(path)
    bands = read_bands(path)
    assert_gridvane_geotiff(output, (bands[2] - bands[0]) / (bands[2] + bands[0]),
                            reference.GetGeoTransform(), reference.GetProjectionRef())


def test_save_local_of_a_large_raster_spanning_several_output_tiles(make_geotiff, tmp_path):
    path = make_geotiff(width=1100, height=700, block=64, tiled=True)
    output = tmp_path / "big.tif"
    gridvane.open(path).algebra("B1 - B2").save_local(str(output), verbose=False)
    bands = read_bands(path)
    assert_gridvane_geotiff(output, bands[0] - bands[1], UTM33_GEOTRANSFORM,
                            gdal.Open(path).GetProjectionRef())


@pytest.mark.parametrize("make, reason", [
    (lambda path: None, "No such file or directory"),
    (os.mkdir, "Is a directory"),
    (os.mkfifo, "Streaming only supported to uncompressed TIFF"),
], ids=["missing_folder", "directory", "fifo"])
def test_an_uncreatable_output_is_refused_with_gdals_reason(source_tif, tmp_path, capfd,
                                                             make, reason):
    target = str(tmp_path / ("no/out.tif" if reason.startswith("No such") else "out.tif"))
    make(target)
    with pytest.raises(RuntimeError) as raised:
        gridvane.open(source_tif).algebra("B1").save_local(target)
    message = str(raised.value)
    assert message.startswith(f"Cannot create output: {target}: ") and message.endswith(reason)
    assert message.count(target) == 1, message
    assert capfd.readouterr().err == ""


def truncated_copy(make_geotiff):
    path = make_geotiff("cut.tif", count=1, width=600, height=600, block=64, tiled=True,
                        compress="DEFLATE")
    os.truncate(path, os.path.getsize(path) // 2)
    return path


@pytest.mark.parametrize("build", [
    lambda c: c.algebra("B1 * 2"),
    lambda c: c.focal("mean", 1),
], ids=["algebra", "focal"])
def test_a_failed_save_local_leaves_the_file_it_would_replace(make_geotiff, tmp_path, build):
    out = tmp_path / "existing.tif"
    out.write_bytes(b"earlier result")
    os.chmod(out, 0o640)
    with pytest.raises(RuntimeError, match="^Read failed: "):
        build(gridvane.open(truncated_copy(make_geotiff))).save_local(str(out))
    assert out.read_bytes() == b"earlier result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.tif", "existing.tif"]


def test_save_local_replaces_an_existing_file_keeping_its_permissions_and_links(source_tif,
                                                                                tmp_path):
    out = tmp_path / "existing.tif"
    out.write_bytes(b"earlier result")
    os.chmod(out, 0o640)
    link = tmp_path / "link.tif"
    link.symlink_to(out)
    gridvane.open(source_tif).algebra("B1 + 1").save_local(str(link))
    assert link.is_symlink()
    assert oct(out.stat().st_mode & 0o777) == oct(0o640)
    close_to(gdal.Open(str(out)).ReadAsArray(), read_bands(source_tif)[0] + 1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing.tif", "link.tif",
                                                          os.path.basename(source_tif)]


def test_save_local_verbose_draws_the_progress_bar(source_tif, tmp_path, capfd):
    gridvane.open(source_tif).algebra("B1").save_local(str(tmp_path / "v.tif"), verbose=True)
    captured = capfd.readouterr()
    assert "100 - done." in captured.out + captured.err


FULL_BAR = "0...10...20...30...40...50...60...70...80...90...100 - done.\n"
VERBOSE_RUNS = {
    "algebra": lambda chain: chain.algebra("B1 * 2"),
    "focal": lambda chain: chain.focal("mean", 1),
    "reproject": lambda chain: chain.reproject("EPSG:4326").algebra("B1"),
}


@pytest.mark.parametrize("operation", sorted(VERBOSE_RUNS))
def test_a_verbose_run_draws_its_bar_once(make_geotiff, tmp_path, capfd, operation):
    # Many chunks finishing on many workers at once.
    path = make_geotiff(count=1, width=64, height=2048, block=8)
    VERBOSE_RUNS[operation](gridvane.open(path)).save_local(str(tmp_path / "v.tif"), verbose=True)
    out = capfd.readouterr().out
    assert out.endswith(FULL_BAR)
    assert out.count("0...10...20") == 1


@pytest.mark.parametrize("operation", sorted(VERBOSE_RUNS))
def test_a_failed_verbose_run_ends_its_progress_line(tmp_path, capfd, operation):
    path = tmp_path / "cut.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(
        str(path), 256, 256, 1, gdal.GDT_Float32,
        ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"])
    dataset.SetGeoTransform(UTM33_GEOTRANSFORM)
    dataset.SetProjection(utm33_wkt())
    dataset.GetRasterBand(1).WriteArray(
        np.random.default_rng(0).random((256, 256), dtype=np.float32))
    dataset = None
    os.truncate(path, os.path.getsize(path) // 2)
    with pytest.raises(RuntimeError, match="^Read failed: "):
        VERBOSE_RUNS[operation](gridvane.open(str(path))).to_memory(verbose=True)
    out = capfd.readouterr().out
    assert "\n0" in "\n" + out, "the bar was started"
    assert out.endswith("\n") and "done." not in out
    # The next run's bar is whole again.
    source = write_geotiff(tmp_path / "whole.tif", np.ones((1, 64, 64), np.float32))
    VERBOSE_RUNS[operation](gridvane.open(source)).to_memory(verbose=True)
    assert capfd.readouterr().out.endswith(FULL_BAR)


def test_reprojected_chain_runs_onto_the_grid_it_describes(source_tif, tmp_path):
    chain = gridvane.open(source_tif).reproject("EPSG:32633", 60.0, 60.0).algebra("B1")
    info = chain.get_info()
    assert (info["width"], info["height"]) == (35, 23)
    result = chain.to_memory()
    assert (result.width, result.height) == (35, 23)
    assert result.data().shape == (23, 35)


@pytest.mark.parametrize("build, message", [
    (lambda c: c.reproject("EPSG:4326").focal("mean", 2),
     "Chain cannot combine reproject() with focal(), terrain() or texture()."),
])
def test_operations_not_built_yet_refuse_before_touching_the_output(source_tif, tmp_path,
                                                                     build, message):
    out = tmp_path / "existing.tif"
    out.write_bytes(b"keep me")
    chain = build(gridvane.open(source_tif))
    for run in (lambda: chain.save_local(str(out)), chain.to_memory,
                lambda: chain.save_s3(str(tmp_path / "up.tif"))):
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            run()
    assert out.read_bytes() == b"keep me"
    assert not (tmp_path / "up.tif").exists()
    queue = chain.iter_begin()
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        queue.next()
    assert queue.next() is None

