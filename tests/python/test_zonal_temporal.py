"""zonal_stats and StackChain.temporal through the bindings, checked against
GDAL's own rasteriser (pixel-centre burning, zones burned in order) and numpy."""
import json
import os
import re
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest
from osgeo import gdal, ogr, osr

import gridvane
from conftest import (UTM33_GEOTRANSFORM, geojson_refusal_pattern, interrupted_run, read_bands,
                      write_geotiff, write_slow_vrt)

ZONE_KEYS = ["zone_id", "mean", "min", "max", "std_dev", "count", "sum"]
FLOAT_MAX = 3.4028234663852886e38
X0, DX, _, Y0, _, DY = UTM33_GEOTRANSFORM


def rect(c0, r0, c1, r1):
    """Ring of pixel rows r0..r1 and columns c0..c1 whose edges lie where the
    top-edge scanline and gdal_rasterize's pixel centres agree: the top on a
    row edge, the bottom, left and right a quarter pixel inside."""
    x0, x1 = X0 + DX * (c0 + 0.25), X0 + DX * (c1 + 0.75)
    y0, y1 = Y0 + DY * r0, Y0 + DY * (r1 + 0.75)
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]


def polygon(ring):
    return {"type": "Polygon", "coordinates": [ring]}


def burn_zones(rings, width, height):
    """Zone ids as gdal_rasterize burns the rings in zone order (later wins)."""
    target = gdal.GetDriverByName("MEM").Create("", width, height, 1, gdal.GDT_UInt16)
    target.SetGeoTransform(UTM33_GEOTRANSFORM)
    source = ogr.GetDriverByName("Memory").CreateDataSource("zones")
    layer = source.CreateLayer("zones")
    layer.CreateField(ogr.FieldDefn("zone", ogr.OFTInteger))
    for zone, ring in enumerate(rings, start=1):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("zone", zone)
        feature.SetGeometry(ogr.CreateGeometryFromJson(json.dumps(polygon(ring))))
        layer.CreateFeature(feature)
    gdal.RasterizeLayer(target, [1], layer, options=["ATTRIBUTE=zone"])
    return target.ReadAsArray()


def numpy_zone(values):
    """The statistics of one zone's pixels, in double."""
    v = values.astype(np.float64)
    if v.size == 0:
        return {"count": 0, "sum": 0.0, "mean": 0.0, "std_dev": 0.0,
                "min": FLOAT_MAX, "max": -FLOAT_MAX}
    return {"count": v.size, "sum": v.sum(), "mean": v.mean(), "std_dev": v.std(),
            "min": v.min(), "max": v.max()}


def assert_zone(zone, expected, zone_id):
    assert zone.zone_id == zone_id
    assert zone.count == expected["count"]
    assert zone.min == expected["min"] and zone.max == expected["max"]
    assert zone.sum == pytest.approx(expected["sum"], rel=1e-12, abs=1e-9)
    assert zone.mean == pytest.approx(expected["mean"], rel=1e-12, abs=1e-9)
    assert zone.std_dev == pytest.approx(expected["std_dev"], rel=1e-7, abs=1e-7)


# Documents and the rings of their zones, in zone order. The raster is 70 x 45.
OFF_RASTER = [[X0 - 9000, Y0 + 9000], [X0 - 6000, Y0 + 9000], [X0 - 6000, Y0 + 6000],
              [X0 - 9000, Y0 + 9000]]
ZONE_CASES = {
    "polygon": (polygon(rect(3, 2, 40, 30)), [rect(3, 2, 40, 30)]),
    "multipolygon_with_overlaps": (
        {"type": "MultiPolygon", "coordinates": [[rect(0, 0, 69, 44)], [rect(10, 5, 30, 25)],
                                                 [rect(25, 20, 60, 40)]]},
        [rect(0, 0, 69, 44), rect(10, 5, 30, 25), rect(25, 20, 60, 40)]),
    "collection_of_points_lines_and_polygons": (
        {"type": "GeometryCollection", "geometries": [
            {"type": "Point", "coordinates": [X0 + 100, Y0 - 100]},
            polygon(rect(5, 5, 20, 20)),
            {"type": "LineString", "coordinates": [[X0, Y0], [X0 + 900, Y0 - 900]]},
            {"type": "MultiPolygon", "coordinates": [[rect(0, 0, 69, 44)]]},
            polygon(rect(15, 15, 50, 35))]},
        [rect(5, 5, 20, 20), rect(15, 15, 50, 35)]),
    "polygon_off_the_raster": (
        {"type": "MultiPolygon", "coordinates": [[OFF_RASTER], [rect(60, 40, 69, 44)]]},
        [OFF_RASTER, rect(60, 40, 69, 44)]),
}


@pytest.mark.parametrize("case", sorted(ZONE_CASES))
def test_zones_match_gdal_rasterize_and_numpy(source_tif, case):
    document, rings = ZONE_CASES[case]
    values = read_bands(source_tif)[1]
    ids = burn_zones(rings, 70, 45)
    zones = gridvane.open(source_tif).zonal_stats(json.dumps(document), band=2)
    assert [zone.zone_id for zone in zones] == list(range(1, len(rings) + 1))
    for zone_id, zone in enumerate(zones, start=1):
        assert_zone(zone, numpy_zone(values[ids == zone_id]), zone_id)


def dilate(mask):
    out = mask.copy()
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            shifted = np.zeros_like(mask)
            shifted[max(dy, 0):mask.shape[0] + min(dy, 0), max(dx, 0):mask.shape[1] + min(dx, 0)] = \
                mask[max(-dy, 0):mask.shape[0] - max(dy, 0), max(-dx, 0):mask.shape[1] - max(dx, 0)]
            out |= shifted
    return out


def test_a_slanted_polygon_agrees_with_gdal_within_a_pixel(source_tif):
    ring = [[X0 + 95, Y0 - 40], [X0 + 1900, Y0 - 310], [X0 + 1210, Y0 - 1300],
            [X0 + 95, Y0 - 40]]
    values = read_bands(source_tif)[0]
    inside = burn_zones([ring], 70, 45) == 1
    border, core = dilate(inside), ~dilate(~inside)
    zone, = gridvane.open(source_tif).zonal_stats(json.dumps(polygon(ring)))
    assert core.sum() <= zone.count <= border.sum()
    assert values[core].sum() <= zone.sum <= values[border].sum()
    assert values[border].min() <= zone.min and zone.max <= values[border].max()


def test_zone_results_are_read_only_records_with_a_dict_form(source_tif):
    document = json.dumps(ZONE_CASES["multipolygon_with_overlaps"][0])
    zones = gridvane.open(source_tif).zonal_stats(document, ["mean"], 1, False)
    assert isinstance(zones, list) and len(zones) == 3
    assert all(isinstance(zone, gridvane.ZoneResult) for zone in zones)
    assert len({id(zone) for zone in zones}) == 3
    as_dict = zones[0].to_dict()
    assert list(as_dict) == ZONE_KEYS
    assert type(as_dict["zone_id"]) is int and type(as_dict["count"]) is int
    assert as_dict == {key: getattr(zones[0], key) for key in ZONE_KEYS}
    with pytest.raises(AttributeError):
        zones[0].mean = 0.0


@pytest.mark.parametrize("text", [
    json.dumps({"type": "Point", "coordinates": [X0, Y0]}),
    json.dumps({"type": "LineString", "coordinates": [[X0, Y0], [X0 + 90, Y0 - 90]]}),
    json.dumps({"type": "MultiPolygon", "coordinates": []}),
])
def test_documents_without_zones_give_an_empty_list(source_tif, text):
    assert gridvane.open(source_tif).zonal_stats(text) == []


@pytest.mark.parametrize("band", [1, 2, 3])
def test_the_band_asked_for_is_read_and_stats_change_nothing(source_tif, band):
    document = json.dumps(polygon(rect(3, 2, 40, 30)))
    ids = burn_zones([rect(3, 2, 40, 30)], 70, 45)
    expected = numpy_zone(read_bands(source_tif)[band - 1][ids == 1])
    for stats in ([], ["mean"], ["nonsense", "max"]):
        zone, = gridvane.open(source_tif).zonal_stats(document, stats, band)
        assert_zone(zone, expected, 1)


SQUARE = polygon(rect(3, 2, 40, 30))
FEATURE = {"type": "Feature", "properties": {"name": "a"}, "geometry": SQUARE}


@pytest.mark.parametrize("text, band, message", [
    ("[1, 2, 3]", 1, "zonal_stats: invalid GeoJSON"),
    (json.dumps({"type": "Circle", "radius": 5}), 1, "zonal_stats: invalid GeoJSON"),
    (json.dumps(FEATURE), 1,
     "zonal_stats: invalid GeoJSON: a Feature is not a geometry; pass its geometry"),
    (json.dumps({"type": "FeatureCollection", "features": [FEATURE, FEATURE]}), 1,
     "zonal_stats: invalid GeoJSON: a FeatureCollection is not a geometry; pass its "
     "geometries as a GeometryCollection"),
    (json.dumps(SQUARE), 0, "zonal_stats: band 0 is out of range: the source has 3 bands."),
    (json.dumps(SQUARE), -3, "zonal_stats: band -3 is out of range: the source has 3 bands."),
    (json.dumps(SQUARE), 4, "zonal_stats: band 4 is out of range: the source has 3 bands."),
    (json.dumps(SQUARE), 99, "zonal_stats: band 99 is out of range: the source has 3 bands."),
])
def test_a_document_or_band_that_gives_no_statistics_is_refused(source_tif, capfd, text, band,
                                                                 message):
    with pytest.raises(RuntimeError) as raised:
        gridvane.open(source_tif).zonal_stats(text, [], band, True)
    assert str(raised.value) == message
    assert capfd.readouterr().out == "", "refused before the run started"


@pytest.mark.parametrize("text", ["", "not geojson", '{"type": "Polygon", "coordinates": [[[1, 2]'],
                         ids=["empty", "not-json", "unfinished"])
def test_a_document_that_does_not_parse_is_refused_with_gdals_reason(source_tif, capfd, text):
    seen = []
    gdal.PushErrorHandler(lambda error_class, number, message: seen.append(message))
    try:
        with pytest.raises(RuntimeError) as raised:
            gridvane.open(source_tif).zonal_stats(text, [], 1, True)
    finally:
        gdal.PopErrorHandler()
    assert re.fullmatch(geojson_refusal_pattern("zonal_stats: invalid GeoJSON", text),
                        str(raised.value)), str(raised.value)
    assert seen == [], "GDAL's words stay in the exception"
    captured = capfd.readouterr()
    assert captured.out == "" and "ERROR" not in captured.err


def test_the_geometry_of_a_refused_feature_is_accepted(source_tif):
    zones = gridvane.open(source_tif).zonal_stats(json.dumps(FEATURE["geometry"]))
    assert [zone.zone_id for zone in zones] == [1] and zones[0].count > 0


def test_the_chains_other_steps_are_compiled_but_not_applied(source_tif):
    document = json.dumps(polygon(rect(3, 2, 40, 30)))
    plain, = gridvane.open(source_tif).zonal_stats(document)
    with_math, = gridvane.open(source_tif).algebra("B1 * 1000 + 7").zonal_stats(document)
    assert_same_zones([with_math.to_dict()], [plain.to_dict()])
    with pytest.raises(RuntimeError) as raised:
        gridvane.open(source_tif).clip("not geojson").zonal_stats(document)
    assert re.fullmatch(geojson_refusal_pattern("Invalid GeoJSON for clip operation", "not geojson"),
                        str(raised.value)), str(raised.value)


def test_a_nan_pixel_counts_poisons_the_sums_and_is_never_an_extreme(tmp_path):
    values = np.arange(1, 21, dtype=np.float32).reshape(1, 4, 5)
    values[0, 1, 2] = np.nan
    path = write_geotiff(tmp_path / "nan.tif", values)
    whole = [[X0, Y0], [X0 + 5 * DX, Y0], [X0 + 5 * DX, Y0 + 4 * DY], [X0, Y0 + 4 * DY], [X0, Y0]]
    zone, = gridvane.open(path).zonal_stats(json.dumps(polygon(whole)))
    assert zone.count == 20
    assert np.isnan(zone.sum) and np.isnan(zone.mean) and np.isnan(zone.std_dev)
    assert zone.min == np.nanmin(values) and zone.max == np.nanmax(values)


def test_sums_stay_exact_far_beyond_float32(tmp_path):
    path = str(tmp_path / "ones.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(
        path, 5000, 4000, 1, gdal.GDT_Float32,
        options=["TILED=YES", "COMPRESS=DEFLATE", "BLOCKXSIZE=512", "BLOCKYSIZE=512"])
    dataset.SetGeoTransform(UTM33_GEOTRANSFORM)
    dataset.GetRasterBand(1).Fill(1.0)
    dataset = None
    whole = [[X0 - 10, Y0 + 10], [X0 + 5000 * DX + 10, Y0 + 10],
             [X0 + 5000 * DX + 10, Y0 + 4000 * DY - 10], [X0 - 10, Y0 + 4000 * DY - 10],
             [X0 - 10, Y0 + 10]]
    zone, = gridvane.open(path).zonal_stats(json.dumps(polygon(whole)))
    assert zone.count == 20_000_000
    assert zone.sum == 20_000_000.0
    assert (zone.mean, zone.std_dev, zone.min, zone.max) == (1.0, 0.0, 1.0, 1.0)


def test_two_identical_calls_give_identical_results(source_tif):
    document = json.dumps(ZONE_CASES["multipolygon_with_overlaps"][0])
    chain = gridvane.open(source_tif)
    first = [zone.to_dict() for zone in chain.zonal_stats(document)]
    assert_same_zones([zone.to_dict() for zone in chain.zonal_stats(document)], first)


def assert_same_zones(got, expected):
    # Sums are accumulated with atomics, whose order differs between runs as
    # on a GPU: counts and extremes are exact, sums agree to double rounding.
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert {k: a[k] for k in ("zone_id", "count", "min", "max")} == \
            {k: b[k] for k in ("zone_id", "count", "min", "max")}
        for k in ("sum", "mean", "std_dev"):
            assert a[k] == pytest.approx(b[k], rel=1e-12, abs=1e-12)


def assert_read_failure(message, path):
    """A read of a cut file: our words, then GDAL's, which name the block it could not read."""
    assert re.fullmatch(re.escape(f"Read failed: {path}, band 1: ") +
                        r"IReadBlock failed at X offset \d+, Y offset \d+: "
                        r"TIFFReadEncoded(Strip|Tile)\(\) failed\.", message), message


def truncate(path, fraction=0.5):
    os.truncate(path, int(os.path.getsize(path) * fraction))
    return path


def test_a_truncated_source_is_a_read_failure(make_geotiff):
    path = truncate(make_geotiff("cut.tif", count=1, width=300, height=300))
    document = json.dumps(polygon(rect(0, 0, 299, 299)))
    with pytest.raises(RuntimeError) as raised:
        gridvane.open(path).zonal_stats(document)
    assert_read_failure(str(raised.value), path)


@pytest.fixture
def two_variable_netcdf(tmp_path):
    """A netCDF file of two variables: GDAL opens it with subdatasets and no band."""
    path = str(tmp_path / "two_variables.nc")
    dataset = gdal.GetDriverByName("netCDF").CreateMultiDimensional(path)
    root = dataset.GetRootGroup()
    dims = [root.CreateDimension("y", None, None, 4), root.CreateDimension("x", None, None, 5)]
    for name in ("a", "b"):
        array = root.CreateMDArray(name, dims, gdal.ExtendedDataType.Create(gdal.GDT_Float32))
        array.Write(np.ones((4, 5), np.float32))
    del array, root, dataset
    assert gdal.Open(path).RasterCount == 0
    return path


def test_a_source_without_raster_bands_is_refused(two_variable_netcdf):
    path = two_variable_netcdf
    with pytest.raises(RuntimeError, match=f"^zonal_stats: the source has no raster band: {path}$"):
        gridvane.open(path).zonal_stats(json.dumps(polygon(rect(0, 0, 3, 3))))


def test_more_zones_than_16_bit_ids_can_number_are_refused(source_tif):
    square = rect(0, 0, 1, 1)
    document = json.dumps({"type": "MultiPolygon", "coordinates": [[square]] * 65536})
    with pytest.raises(RuntimeError, match="^zonal_stats: more than 65535 zones.$"):
        gridvane.open(source_tif).zonal_stats(document)
    assert len(gridvane.open(source_tif).zonal_stats(
        json.dumps({"type": "MultiPolygon", "coordinates": [[square]] * 3}))) == 3


def test_verbose_draws_the_progress_bar_only_when_there_are_zones(source_tif, capfd):
    gridvane.open(source_tif).zonal_stats(json.dumps(polygon(rect(0, 0, 9, 9))), verbose=True)
    assert capfd.readouterr().out.rstrip().endswith("100 - done.")
    point = json.dumps({"type": "Point", "coordinates": [X0, Y0]})
    assert gridvane.open(source_tif).zonal_stats(point, verbose=True) == []
    assert capfd.readouterr().out == ""


def test_zonal_stats_wants_a_list_of_str_for_stats(source_tif):
    with pytest.raises(TypeError):
        gridvane.open(source_tif).zonal_stats("{}", "mean")


# ---- temporal reductions

@pytest.fixture
def scenes(make_geotiff):
    return [make_geotiff(f"scene{i}.tif", count=1, seed=i) for i in range(5)]


def scene_with(path, geotransform=UTM33_GEOTRANSFORM, crs="EPSG:32633", seed=0):
    """A 70 x 45 scene with the given georeferencing; None leaves it out."""
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), 70, 45, 1, gdal.GDT_Float32)
    if geotransform is not None:
        dataset.SetGeoTransform(geotransform)
    if crs is not None:
        srs = osr.SpatialReference()
        srs.SetFromUserInput(crs)
        dataset.SetProjection(srs.ExportToWkt())
    values = np.random.default_rng(seed).uniform(1, 100, (45, 70)).astype(np.float32)
    dataset.GetRasterBand(1).WriteArray(values)
    dataset = None
    return str(path)


def shifted(columns, rows=0.0, pixel=30.0):
    x0, _, _, y0, _, _ = UTM33_GEOTRANSFORM
    return (x0 + columns * 30.0, pixel, 0.0, y0 - rows * 30.0, 0.0, -pixel)


MISREGISTERED = {
    "another_crs": (dict(crs="EPSG:32634"), "CRS differs from scene 0's. Reproject first."),
    "no_crs": (dict(crs=None), "has no CRS while scene 0 has one."),
    "no_georeferencing": (dict(crs=None, geotransform=None), "has no CRS while scene 0 has one."),
    "no_geotransform": (dict(geotransform=None), "has no geotransform while scene 0 has one."),
    "origin_100_km_east": (dict(geotransform=shifted(100000 / 30)),
                           "grid lies 3333 pixels off scene 0's. Reproject first."),
    "half_a_pixel_south": (dict(geotransform=shifted(0, 0.5)),
                           "grid lies 0.5 pixels off scene 0's. Reproject first."),
    "pixels_a_tenth_larger": (dict(geotransform=shifted(0, 0, 33.0)),
                              "grid lies 7 pixels off scene 0's. Reproject first."),
}


@pytest.mark.parametrize("case", sorted(MISREGISTERED))
def test_scenes_not_on_scene_0s_grid_are_refused_naming_the_first(tmp_path, case):
    georef, problem = MISREGISTERED[case]
    paths = [scene_with(tmp_path / "s0.tif"), scene_with(tmp_path / "s1.tif", seed=1),
             scene_with(tmp_path / "s2.tif", **georef), scene_with(tmp_path / "s3.tif", **georef)]
    with pytest.raises(RuntimeError) as raised:
        gridvane.open_stack(paths)
    assert str(raised.value) == f"open_stack: scene 2 ({paths[2]}) {problem}"


@pytest.mark.parametrize("georef", [
    dict(geotransform=shifted(0.001, -0.001)),             # within a small fraction of a pixel
    dict(crs="+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs"),  # the same CRS, other text
])
def test_scenes_on_scene_0s_grid_are_reduced(tmp_path, georef):
    paths = [scene_with(tmp_path / "s0.tif"), scene_with(tmp_path / "s1.tif", seed=1, **georef)]
    result = gridvane.open_stack(paths).temporal("mean").to_memory().data()
    np.testing.assert_allclose(result, stack_of(paths).mean(axis=0), rtol=1e-6)


def test_a_stack_whose_scene_0_has_no_georeferencing_takes_the_others_as_they_are(tmp_path):
    paths = [scene_with(tmp_path / "s0.tif", geotransform=None, crs=None),
             scene_with(tmp_path / "s1.tif", seed=1)]
    result = gridvane.open_stack(paths).temporal("max").to_memory().data()
    np.testing.assert_array_equal(result, stack_of(paths).max(axis=0))


def stack_of(paths):
    return np.stack([read_bands(path)[0] for path in paths]).astype(np.float64)


def polyfit_slope(times, stack):
    flat = stack.reshape(stack.shape[0], -1)
    return np.polyfit(np.asarray(times, np.float64), flat, 1)[0].reshape(stack.shape[1:])


TEMPORAL_CASES = [
    ("diff", {}, lambda s: s[4] - s[0]),
    ("diff", {"t0": 1, "t1": 3}, lambda s: s[3] - s[1]),
    ("ratio", {"t0": 2, "t1": 0}, lambda s: s[0] / (s[2] + 1e-6)),
    ("anomaly_mean", {"t0": 3}, lambda s: s[3] - s.mean(axis=0)),
    ("anomaly_baseline", {"t0": 4, "t1": 1}, lambda s: s[4] - s[1]),
    ("trend", {}, lambda s: polyfit_slope(range(5), s)),
    ("trend", {"time_values": [0.5, 2, 2.5, 7, 11]},
     lambda s: polyfit_slope([0.5, 2, 2.5, 7, 11], s)),
    ("mean", {}, lambda s: s.mean(axis=0)),
    ("std", {}, lambda s: s.std(axis=0)),
    ("min", {}, lambda s: s.min(axis=0)),
    ("max", {}, lambda s: s.max(axis=0)),
    ("diff", {"t1": -7}, lambda s: s[4] - s[0]),
    ("mean", {"t0": 99, "t1": 99, "baseline": "anything"}, lambda s: s.mean(axis=0)),
]


@pytest.mark.parametrize("op, kwargs, reference", TEMPORAL_CASES,
                         ids=[f"{op}-{sorted(kw)}" for op, kw, _ in TEMPORAL_CASES])
def test_temporal_ops_match_numpy(scenes, op, kwargs, reference):
    chain = gridvane.open_stack(scenes).temporal(op, **kwargs)
    assert isinstance(chain, gridvane.Chain)
    np.testing.assert_allclose(chain.to_memory().data(), reference(stack_of(scenes)),
                               rtol=2e-5, atol=2e-4)


def test_the_result_chain_has_scene_0s_grid_and_runs_like_any_chain(scenes):
    chain = gridvane.open_stack(scenes).temporal("max")
    info = chain.get_info()
    scene = gdal.Open(scenes[0])
    assert (info["width"], info["height"]) == (70, 45)
    assert info["geotransform"] == list(scene.GetGeoTransform())
    assert info["crs"] == scene.GetProjection()
    doubled = chain.algebra("B1 * 2").to_memory().data()
    np.testing.assert_allclose(doubled, 2 * stack_of(scenes).max(axis=0), rtol=1e-6)


def test_two_results_live_in_two_files(scenes):
    stack = gridvane.open_stack(scenes)
    first = stack.temporal("min")
    second = stack.temporal("max")
    reference = stack_of(scenes)
    np.testing.assert_allclose(first.to_memory().data(), reference.min(axis=0), rtol=1e-6)
    np.testing.assert_allclose(second.to_memory().data(), reference.max(axis=0), rtol=1e-6)


def temporal_files():
    return sorted(name for name in gdal.ReadDir("/vsimem/") or []
                  if name.startswith("gridvane_temporal_"))


def test_a_result_lives_while_a_chain_refers_to_it_and_goes_with_the_last(scenes):
    before = temporal_files()
    stack = gridvane.open_stack(scenes)
    first, second = stack.temporal("min"), stack.temporal("max")
    assert len(temporal_files()) == len(before) + 2
    doubled = first.algebra("B1 * 2")
    del first
    reference = stack_of(scenes)
    np.testing.assert_allclose(doubled.to_memory().data(), 2 * reference.min(axis=0), rtol=1e-6)
    del doubled
    assert len(temporal_files()) == len(before) + 1
    np.testing.assert_allclose(second.to_memory().data(), reference.max(axis=0), rtol=1e-6)
    del second
    assert temporal_files() == before


INTERRUPTED_REDUCTION = textwrap.dedent("""
    import json, sys
    from osgeo import gdal
    import gridvane
    stack = gridvane.open_stack([sys.argv[1], sys.argv[1]])
    print("started", flush=True)
    try:
        stack.temporal("mean")
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print(json.dumps([outcome, gdal.ReadDir("/vsimem/") or []]), flush=True)
""")


def test_an_interrupted_reduction_leaves_no_in_memory_file(tmp_path):
    # Some seconds of reading, and Ctrl-C soon after the call starts.
    scene = write_slow_vrt(tmp_path, sources=100)
    env = dict(os.environ, GDAL_CACHEMAX="8")

    def started(process):
        assert process.stdout.readline().strip() == "started"
        time.sleep(0.3)

    returncode, stdout, stderr = interrupted_run(
        [sys.executable, "-c", INTERRUPTED_REDUCTION, scene], env, started)
    assert returncode == 0, stderr
    assert json.loads(stdout.splitlines()[-1]) == ["interrupted", []]


def test_steps_recorded_on_the_stack_are_not_applied(scenes):
    stack = gridvane.open_stack(scenes)
    plain = stack.temporal("mean").to_memory().data()
    changed = stack.algebra("B1 * 5").reproject("EPSG:4326").temporal("mean", baseline="x")
    np.testing.assert_array_equal(changed.to_memory().data(), plain)


def test_std_of_a_constant_stack_of_large_values_is_zero(tmp_path):
    paths = [write_geotiff(tmp_path / f"c{i}.tif", np.full((1, 6, 9), 65000.7, np.float32))
             for i in range(7)]
    assert np.all(gridvane.open_stack(paths).temporal("std").to_memory().data() == 0.0)


def test_trend_over_calendar_years_matches_polyfit(tmp_path):
    years = np.arange(2015, 2025, dtype=np.float64)
    rng = np.random.default_rng(7)
    base = rng.uniform(0.0, 1.0, size=(12, 17))
    slope = rng.uniform(0.005, 0.05, size=(12, 17))
    layers = [(base + slope * (year - 2015)).astype(np.float32) for year in years]
    paths = [write_geotiff(tmp_path / f"y{int(year)}.tif", layer[None])
             for year, layer in zip(years, layers)]
    result = gridvane.open_stack(paths).temporal(
        "trend", time_values=[float(y) for y in years]).to_memory().data()
    expected = polyfit_slope(years, np.stack(layers).astype(np.float64))
    np.testing.assert_allclose(result, expected, rtol=1e-4)


def least_squares_slope(times, stack):
    """The slope of each pixel's least-squares line, in float64: NaN wherever a
    layer is NaN or infinite."""
    times = np.asarray(times, np.float64)[:, None, None]
    centred = times - times.mean()
    deviations = stack - stack.mean(axis=0)
    return (centred * deviations).sum(axis=0) / (centred ** 2).sum()


# Where a scene holds a value that is not finite: (scene, row, column, value).
NON_FINITE_PIXELS = [(0, 1, 1, np.nan), (2, 1, 2, np.nan), (4, 2, 3, np.nan),
                     (0, 3, 1, np.inf), (1, 3, 2, np.inf), (2, 3, 3, np.inf), (4, 3, 4, np.inf),
                     (0, 4, 1, -np.inf), (3, 4, 2, -np.inf), (4, 4, 3, -np.inf),
                     (1, 5, 5, np.inf), (3, 5, 5, -np.inf), (2, 5, 6, np.inf), (2, 5, 7, np.nan)]
UNEVEN_TIMES = [0.5, 2.0, 2.5, 7.0, 11.0]
NON_FINITE_CASES = [
    ("std", {}, lambda s: s.std(axis=0)),
    ("mean", {}, lambda s: s.mean(axis=0)),
    ("min", {}, lambda s: np.nanmin(s, axis=0)),
    ("max", {}, lambda s: np.nanmax(s, axis=0)),
    ("trend", {}, lambda s: least_squares_slope(range(5), s)),
    ("trend", {"time_values": UNEVEN_TIMES}, lambda s: least_squares_slope(UNEVEN_TIMES, s)),
]


@pytest.mark.parametrize("op, kwargs, reference", NON_FINITE_CASES,
                         ids=[f"{op}-{sorted(kw)}" for op, kw, _ in NON_FINITE_CASES])
def test_nan_and_infinite_layers_reduce_as_numpy_does(tmp_path, op, kwargs, reference):
    # Only min and max skip NaN; every other operation lets it through, and a
    # pixel with an infinite layer has no spread and no slope.
    stack = np.random.default_rng(11).uniform(1, 100, (5, 7, 9)).astype(np.float32)
    for scene, row, column, value in NON_FINITE_PIXELS:
        stack[scene, row, column] = value
    paths = [write_geotiff(tmp_path / f"s{i}.tif", layer[None]) for i, layer in enumerate(stack)]
    result = gridvane.open_stack(paths).temporal(op, **kwargs).to_memory().data()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = reference(stack.astype(np.float64))
    np.testing.assert_allclose(result, expected, rtol=2e-5, atol=2e-4)


@pytest.mark.parametrize("op, kwargs, message", [
    ("Mean", {}, "StackChain::temporal: unknown op 'Mean'"),
    ("diff", {"t0": 5}, "StackChain::temporal: t0 5 is outside scenes 0 to 4"),
    ("ratio", {"t0": -1}, "StackChain::temporal: t0 -1 is outside scenes 0 to 4"),
    ("anomaly_mean", {"t0": 7}, "StackChain::temporal: t0 7 is outside scenes 0 to 4"),
    ("anomaly_baseline", {"t1": 5}, "StackChain::temporal: t1 5 is outside scenes 0 to 4"),
    ("diff", {"t0": 9, "t1": 9}, "StackChain::temporal: t0 9 is outside scenes 0 to 4"),
    ("mean", {"time_values": [1.0, 2.0]},
     "StackChain::temporal: time_values has 2 values; the stack has 5 scenes"),
    ("trend", {"time_values": [1.0] * 6},
     "StackChain::temporal: time_values has 6 values; the stack has 5 scenes"),
    ("trend", {"time_values": [0.0, 1.0, float("nan"), 3.0, 4.0]},
     "StackChain::temporal: time_values[2] is nan; times must be finite"),
    ("trend", {"time_values": [float("inf"), 1.0, 2.0, 3.0, 4.0]},
     "StackChain::temporal: time_values[0] is inf; times must be finite"),
    ("mean", {"time_values": [0.0, 1.0, 2.0, 3.0, -float("inf")]},
     "StackChain::temporal: time_values[4] is -inf; times must be finite"),
    ("trend", {"time_values": [0.0, 1.0, 2.0, 3.0, 1e39]},
     "StackChain::temporal: time_values[4] is inf; times must be finite"),
])
def test_temporal_refuses_bad_arguments(scenes, op, kwargs, message):
    with pytest.raises(RuntimeError) as raised:
        gridvane.open_stack(scenes).temporal(op, **kwargs)
    assert str(raised.value) == message


def test_a_scene_that_cannot_be_read_fails_the_call(scenes, make_geotiff):
    stack = gridvane.open_stack(scenes)
    os.remove(scenes[2])
    with pytest.raises(RuntimeError) as raised:
        stack.temporal("mean")
    assert str(raised.value) == \
        f"Cannot open scene: {scenes[2]}: No such file or directory"
    cut = [make_geotiff(f"big{i}.tif", count=1, width=300, height=300, seed=i) for i in range(2)]
    stack = gridvane.open_stack(cut)
    truncate(cut[1])
    with pytest.raises(RuntimeError) as raised:
        stack.temporal("mean")
    assert_read_failure(str(raised.value), cut[1])


def test_a_scene_without_band_1_is_a_read_failure(two_variable_netcdf):
    stack = gridvane.open_stack([two_variable_netcdf, two_variable_netcdf])
    with pytest.raises(RuntimeError, match=f"^Read failed: {two_variable_netcdf}$"):
        stack.temporal("mean")


def test_temporal_time_values_must_be_numbers(scenes):
    with pytest.raises(TypeError):
        gridvane.open_stack(scenes).temporal("trend", time_values=["a", "b"])


OUT_OF_FILES_SCRIPT = textwrap.dedent("""
    import os, resource, sys
    import gridvane
    paths = sys.argv[1:]
    stack = gridvane.open_stack(paths)  # reads the scenes one at a time
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    try:
        stack.temporal("mean")
        print("ran")
    except RuntimeError as error:
        print(error)
""")


def test_scenes_beyond_the_open_file_limit_are_refused_with_the_systems_reason(tmp_path):
    values = np.ones((1, 4, 4), np.float32)
    paths = [write_geotiff(tmp_path / f"s{i:03}.tif", values) for i in range(300)]
    done = subprocess.run([sys.executable, "-c", OUT_OF_FILES_SCRIPT] + paths,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    message = done.stdout.strip().splitlines()[-1]
    match = re.fullmatch(r"Cannot open scene: (\S+): Too many open files", message)
    assert match and match[1] in paths, message
