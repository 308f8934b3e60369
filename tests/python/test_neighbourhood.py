"""Focal, terrain and texture chains against gdaldem, numpy and scikit-image."""
import os
import re

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from osgeo import gdal
from skimage.feature import graycoprops

import gridvane
from conftest import write_geotiff

gdal.UseExceptions()


@pytest.fixture
def dem(tmp_path):
    """A 64 x 56 cone with ripples (30 m pixels), striped in 8-row blocks so
    that every run has several chunks."""
    y, x = np.mgrid[0:56, 0:64].astype(np.float64)
    r = np.hypot(x - 30.3, y - 25.7)
    z = 900.0 - 6.0 * r + 4.0 * np.sin(x / 3.0) * np.cos(y / 4.0) + 0.05 * x * y
    return write_geotiff(tmp_path / "dem.tif", z[None].astype(np.float32), block=8)


def gdaldem(source, tmp_path, mode, **options):
    out = str(tmp_path / f"gdaldem_{mode}.tif")
    gdal.DEMProcessing(out, source, mode, **options)
    return gdal.Open(out).ReadAsArray().astype(np.float64)


def interior(a):
    return a[1:-1, 1:-1]


GRADIENT_METHODS = [("horn", "Horn"), ("zevenbergen", "ZevenbergenThorne")]
TERRAIN_CASES = [
    # metric, unit, gdaldem mode, gdaldem options, tolerance
    ("slope", "degrees", "slope", {}, 1e-3),
    ("slope", "percent", "slope", {"slopeFormat": "percent"}, 1e-2),
    ("aspect", "degrees", "aspect", {}, 1e-2),
]
WINDOW_CASES = [
    ("tri", "degrees", "TRI", {}, 1e-3),
    ("tpi", "degrees", "TPI", {}, 1e-3),
    ("roughness", "degrees", "roughness", {}, 1e-3),
]


@pytest.mark.parametrize("method, metric, unit, mode, options, tolerance", [
    (method, metric, unit, mode, dict(options, alg=alg), tolerance)
    for method, alg in GRADIENT_METHODS for metric, unit, mode, options, tolerance in TERRAIN_CASES
] + [("horn",) + case for case in WINDOW_CASES])
def test_terrain_matches_gdaldem(dem, tmp_path, method, metric, unit, mode, options, tolerance):
    ours = gridvane.open(dem).terrain([metric], unit, method=method).to_memory().data()
    reference = interior(gdaldem(dem, tmp_path, mode, **options))
    ours = interior(ours.astype(np.float64))
    if metric == "aspect":
        valid = reference != -9999
        assert valid.mean() > 0.95
        difference = (ours[valid] - reference[valid] + 180.0) % 360.0 - 180.0
        assert np.abs(difference).max() < tolerance
        assert ours[valid].min() >= 0 and ours[valid].max() < 360
    else:
        np.testing.assert_allclose(ours, reference, rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize("method, alg", [("horn", "Horn"), ("zevenbergen", "ZevenbergenThorne")])
@pytest.mark.parametrize("azimuth", [315.0, 90.0, 0.0, 200.0])
def test_hillshade_matches_gdaldem(dem, tmp_path, method, alg, azimuth):
    ours = gridvane.open(dem).terrain(["hillshade"], "degrees", azimuth, 45.0,
                                      method).to_memory().data()
    reference = interior(gdaldem(dem, tmp_path, "hillshade", azimuth=azimuth, altitude=45.0,
                                 alg=alg))
    # gdaldem writes Byte 1 + 254 c.
    scaled = 1.0 + 254.0 * interior(ours.astype(np.float64)) / 255.0
    assert np.abs(scaled - reference).max() <= 1.0


def edge_windows(values, radius):
    padded = np.pad(values.astype(np.float64), radius, mode="edge")
    return sliding_window_view(padded, (2 * radius + 1, 2 * radius + 1))


def circle(radius):
    dy, dx = np.mgrid[-radius:radius + 1, -radius:radius + 1]
    return dx * dx + dy * dy <= radius * radius


REFERENCE_STATS = {
    "mean": lambda w: w.mean(axis=-1),
    "sum": lambda w: w.sum(axis=-1),
    "min": lambda w: w.min(axis=-1),
    "max": lambda w: w.max(axis=-1),
    "std": lambda w: w.std(axis=-1, ddof=1),
    "variance": lambda w: w.var(axis=-1, ddof=1),
    "range": lambda w: w.max(axis=-1) - w.min(axis=-1),
    "median": lambda w: np.median(w, axis=-1),
}


@pytest.mark.parametrize("shape", ["square", "circle"])
@pytest.mark.parametrize("radius", [1, 2, 4, 5, 15])
def test_focal_matches_numpy_windows_over_edge_padding(make_geotiff, shape, radius):
    path = make_geotiff(count=1, width=45, height=38, block=8)
    values = gdal.Open(path).ReadAsArray()
    windows = edge_windows(values, radius)
    # Every shape uses its own cells, but the exact 3 x 3 median uses all nine.
    mask = circle(radius) if shape == "circle" else np.ones((2 * radius + 1,) * 2, bool)
    cells = windows[..., mask]
    for stat, reference in REFERENCE_STATS.items():
        ours = gridvane.open(path).focal(stat, radius, shape).to_memory().data()
        if stat == "median" and radius == 1:
            expected = np.median(windows.reshape(*windows.shape[:2], -1), axis=-1)
            np.testing.assert_array_equal(ours, expected.astype(np.float32))
        elif stat == "median":
            spread = cells.max(axis=-1) - cells.min(axis=-1)
            assert np.all(np.abs(ours - reference(cells)) <= spread / 512.0 * 1.001 + 1e-4)
        else:
            np.testing.assert_allclose(ours, reference(cells), rtol=2e-4, atol=2e-3,
                                       err_msg=stat)


@pytest.mark.parametrize("shape", ["square", "circle"])
def test_focal_halo_beyond_the_raster_repeats_its_edge_rows(make_geotiff, shape):
    # A radius of 9 over 7 x 5 pixels in chunks of 2 rows: every window reaches
    # past all four edges, and most of its rows are copies of an edge row.
    path = make_geotiff(count=1, width=7, height=5, block=2)
    values = gdal.Open(path).ReadAsArray()
    radius = 9
    mask = circle(radius) if shape == "circle" else np.ones((2 * radius + 1,) * 2, bool)
    cells = edge_windows(values, radius)[..., mask]
    for stat in ("mean", "min", "max", "std"):
        ours = gridvane.open(path).focal(stat, radius, shape).to_memory().data()
        np.testing.assert_allclose(ours, REFERENCE_STATS[stat](cells), rtol=2e-4, atol=2e-3,
                                   err_msg=stat)


def glcm_asm(levels_image, window, levels, offsets):
    """ASM of every pixel's window, from count matrices built with numpy and
    scikit-image's graycoprops. Rows beyond the raster repeat its edge rows (the
    halo tile), while a neighbour column is taken from the clamped column."""
    height, width = levels_image.shape
    h = window // 2
    out = np.zeros((height, width))
    for y in range(height):
        for x in range(width):
            asm = []
            for dx, dy in offsets:
                counts = np.zeros((levels, levels, 1, 1))
                for a in range(window):
                    for b in range(window):
                        y1 = min(max(y - h + a, 0), height - 1)
                        x1 = min(max(x - h + b, 0), width - 1)
                        y2 = min(max(y - h + a + dy, 0), height - 1)
                        x2 = min(max(x1 + dx, 0), width - 1)
                        q1, q2 = levels_image[y1, x1], levels_image[y2, x2]
                        counts[q1, q2, 0, 0] += 1
                        counts[q2, q1, 0, 0] += 1
                asm.append(graycoprops(counts, "ASM")[0, 0])
            out[y, x] = np.mean(asm)
    return out


@pytest.mark.parametrize("mode, offsets", [
    ("separate", [(1, 0)]),
    ("average", [(1, 0), (1, 1), (0, 1), (-1, 1)]),
])
# Window 5 takes one pass of a warp's 32 lanes, 9 several; the halo of 31 is
# taller than the 13 x 15 raster, whose edge rows then fill most of the window.
@pytest.mark.parametrize("window", [5, 9, 31])
def test_texture_asm_matches_scikit_image(tmp_path, mode, offsets, window):
    rng = np.random.default_rng(3)
    levels = 8
    # Values at level centres over the range [0, 80): value v is level v // 10.
    level_image = rng.integers(0, levels, size=(13, 15))
    level_image[4:9, 5:11] = 3  # a flat patch
    values = (level_image * 10 + 5).astype(np.float32)
    path = write_geotiff(tmp_path / "levels.tif", values[None], block=4)
    ours = gridvane.open(path).texture(window=window, levels=levels, direction_mode=mode,
                                       val_min=0.0, val_max=80.0).to_memory().data()
    np.testing.assert_allclose(ours, glcm_asm(level_image, window, levels, offsets), rtol=1e-5,
                               atol=1e-6)


def test_automatic_texture_range_writes_nothing_beside_the_source(make_geotiff, tmp_path):
    path = make_geotiff(count=1, width=20, height=12, block=4)
    explicit_range = gdal.Open(path).ReadAsArray()
    automatic = gridvane.open(path).texture(window=3, levels=8).to_memory().data()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["source.tif"]
    given = gridvane.open(path).texture(window=3, levels=8, val_min=float(explicit_range.min()),
                                        val_max=float(explicit_range.max())).to_memory().data()
    np.testing.assert_array_equal(automatic, given)


# A value that is not finite, and the level it takes: +inf lies above every
# range and -inf below it; NaN has no place and takes level 0.
NON_FINITE_LEVELS = [(np.inf, 7), (-np.inf, 0), (np.nan, 0)]


@pytest.mark.parametrize("bad, level", NON_FINITE_LEVELS, ids=["inf", "-inf", "nan"])
def test_automatic_texture_range_skips_values_that_are_not_finite(tmp_path, bad, level):
    # The level image of the scikit-image comparison, at level centres 5 .. 75:
    # the finite range [5, 75] keeps every level, whatever the bad pixels hold.
    rng = np.random.default_rng(3)
    levels = 8
    level_image = rng.integers(0, levels, size=(13, 15))
    level_image[0, 0], level_image[-1, -1] = 0, 7  # both ends of the range
    values = (level_image * 10 + 5).astype(np.float32)
    values[6, 7] = values[2, 11] = bad
    path = write_geotiff(tmp_path / "bad.tif", values[None], block=4)
    ours = gridvane.open(path).texture(window=5, levels=levels).to_memory().data()
    quantised = level_image.copy()
    quantised[6, 7] = quantised[2, 11] = level
    np.testing.assert_allclose(ours, glcm_asm(quantised, 5, levels, [(1, 0), (1, 1), (0, 1), (-1, 1)]),
                               rtol=1e-5, atol=1e-6)
    # In decibels they take the same levels: +inf the top one, NaN and -inf
    # (both -100 dB) the bottom one.
    stand_in = values.copy()
    stand_in[6, 7] = stand_in[2, 11] = level * 10 + 5
    stand_in_path = write_geotiff(tmp_path / "stand_in.tif", stand_in[None], block=4)
    decibels = [gridvane.open(p).texture(window=5, levels=levels, log_scale=True).to_memory().data()
                for p in (path, stand_in_path)]
    np.testing.assert_array_equal(decibels[0], decibels[1])
    assert len(np.unique(decibels[0])) > 1


@pytest.mark.parametrize("build", [
    lambda c: c.focal("median", 3, "circle"),
    lambda c: c.terrain(["slope", "hillshade"]),
    lambda c: c.texture(window=5, levels=16),
], ids=["focal", "terrain", "texture"])
def test_every_materialisation_gives_the_same_rows(make_geotiff, tmp_path, build):
    path = make_geotiff(count=2, width=33, height=29, block=8)
    chain = build(gridvane.open(path))
    in_memory = chain.to_memory().data()
    assert in_memory.shape == (29, 33)
    output = tmp_path / "out.tif"
    chain.save_local(str(output))
    saved = gdal.Open(str(output))
    assert saved.RasterCount == 1
    np.testing.assert_array_equal(saved.ReadAsArray(), in_memory)
    assembled = np.full_like(in_memory, np.nan)
    queue = chain.iter_begin(2)
    while (chunk := queue.next()) is not None:
        assembled[chunk["y_offset"]:chunk["y_offset"] + chunk["height"]] = chunk["data"]
    np.testing.assert_array_equal(assembled, in_memory)


def test_verbose_run_draws_the_progress_bar_to_the_end(make_geotiff, tmp_path, capfd):
    path = make_geotiff(count=1, width=20, height=40, block=8)
    gridvane.open(path).focal("max", 2).save_local(str(tmp_path / "v.tif"), verbose=True)
    captured = capfd.readouterr()
    assert "0...10...20...30...40...50...60...70...80...90...100 - done." in captured.out + captured.err


def dem_with(tmp_path, geotransform, crs):
    """A flat 16 x 45 raster as a VRT, which keeps any geotransform (a GeoTIFF
    drops one with a zero pixel size)."""
    pixels = str(tmp_path / "pixels.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(pixels, 16, 45, 1, gdal.GDT_Float32)
    dataset.GetRasterBand(1).Fill(100.0)
    dataset = None
    path = str(tmp_path / "georef.vrt")
    dataset = gdal.Translate(path, pixels, format="VRT")
    dataset.SetGeoTransform(geotransform)
    if crs:
        dataset.SetProjection(crs)
    dataset = None
    assert gdal.Open(path).GetGeoTransform() == geotransform
    return path


GEOGRAPHIC = 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],' \
             'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]'
TERRAIN_GRID_CASES = [
    # geotransform, crs, message after "terrain: "
    ((500000.0, 0.0, 0.0, 4100000.0, 0.0, -30.0), "",
     "the geotransform of {path} has a zero pixel size"),
    ((500000.0, 30.0, 0.0, 4100000.0, 0.0, 0.0), "",
     "the geotransform of {path} has a zero pixel size"),
    # 45 rows of 0.125 degrees below 92.8125: the middle row lies on the pole
    ((10.0, 0.125, 0.0, 92.8125, 0.0, -0.125), GEOGRAPHIC,
     "cannot compute the cell size of {path}: its middle row lies at latitude 90"),
    ((10.0, 0.125, 0.0, -87.1875, 0.0, -0.125), GEOGRAPHIC,
     "cannot compute the cell size of {path}: its middle row lies at latitude -90"),
    ((10.0, 0.125, 0.0, 100.0, 0.0, -0.125), GEOGRAPHIC,
     "cannot compute the cell size of {path}: its middle row lies at latitude 97.1875"),
]


@pytest.mark.parametrize("geotransform, crs, message", TERRAIN_GRID_CASES)
def test_terrain_over_a_grid_without_a_cell_size_is_refused(tmp_path, geotransform, crs,
                                                            message):
    path = dem_with(tmp_path, geotransform, crs)
    with pytest.raises(RuntimeError) as raised:
        gridvane.open(path).terrain(["slope"])
    assert str(raised.value) == "terrain: " + message.format(path=path)


@pytest.mark.parametrize("keyword, value", [
    ("sun_azimuth", float("nan")), ("sun_azimuth", float("inf")),
    ("sun_altitude", float("nan")), ("sun_altitude", -float("inf")),
])
def test_a_sun_position_that_is_not_finite_is_refused(dem, keyword, value):
    with pytest.raises(RuntimeError) as raised:
        gridvane.open(dem).terrain(["hillshade"], **{keyword: value})
    assert str(raised.value) == f"terrain: {keyword} must be finite: {value}"


@pytest.mark.parametrize("repeated, once", [
    (["slope"] * 1000, ["slope"]),
    (["aspect", "slope", "aspect", "slope"], ["aspect", "slope"]),
    (["hillshade", "hillshade", "tpi"], ["hillshade", "tpi"]),
])
def test_a_repeated_terrain_metric_is_computed_once(dem, repeated, once):
    np.testing.assert_array_equal(gridvane.open(dem).terrain(repeated).to_memory().data(),
                                  gridvane.open(dem).terrain(once).to_memory().data())


def test_repeated_texture_features_give_the_one_result(make_geotiff):
    path = make_geotiff(count=1, width=20, height=12, block=4)
    chain = gridvane.open(path)
    np.testing.assert_array_equal(
        chain.texture(["asm"] * 500, window=3, levels=8).to_memory().data(),
        chain.texture(["asm"], window=3, levels=8).to_memory().data())


@pytest.mark.parametrize("build", [
    lambda c: c.focal("mean", 2),
    lambda c: c.terrain(["slope"]),
    lambda c: c.texture(window=3, levels=8, val_min=1.0, val_max=100.0),
], ids=["focal", "terrain", "texture"])
@pytest.mark.parametrize("kind", ["to_memory", "save_local"])
def test_a_read_failure_names_the_source_and_gdals_reason(make_geotiff, tmp_path, build, kind):
    path = make_geotiff("cut.tif", count=1, width=300, height=300, tiled=True, block=32,
                        compress="DEFLATE")
    os.truncate(path, os.path.getsize(path) // 2)
    chain = build(gridvane.open(path))
    with pytest.raises(RuntimeError) as raised:
        chain.to_memory() if kind == "to_memory" else chain.save_local(str(tmp_path / "o.tif"))
    assert re.fullmatch(re.escape(f"Read failed: {path}, band 1: ") +
                        r"IReadBlock failed at X offset \d+, Y offset \d+: "
                        r"TIFFReadEncodedTile\(\) failed\.", str(raised.value)), raised.value
