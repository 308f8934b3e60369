"""zonal_stats and StackChain.temporal through the bindings: result types,
dict forms and argument defaults, checked against numpy."""
import functools
import json

import numpy as np
import pytest

import gridvane
from conftest import UTM33_GEOTRANSFORM, read_bands

def pending(test):
    """A test of a reduction not built yet: it is an expected failure only while
    the call raises "Not built yet: ..."; any other error fails it."""
    @functools.wraps(test)
    def run(*args, **kwargs):
        try:
            test(*args, **kwargs)
        except RuntimeError as error:
            if str(error).startswith("Not built yet: "):
                pytest.xfail(str(error))
            raise
    return run

ZONE_KEYS = ["zone_id", "mean", "min", "max", "std_dev", "count", "sum"]


def covering_polygon(margin=100.0):
    g = UTM33_GEOTRANSFORM
    x0, x1 = g[0] - margin, g[0] + 70 * g[1] + margin
    y0, y1 = g[3] + 45 * g[5] - margin, g[3] + margin
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]


@pending
@pytest.mark.parametrize("band", [1, 2, 3])
def test_a_zone_covering_the_raster_matches_numpy(source_tif, band):
    geojson = json.dumps({"type": "Polygon", "coordinates": [covering_polygon()]})
    zones = gridvane.open(source_tif).zonal_stats(geojson, band=band)
    assert isinstance(zones, list) and len(zones) == 1
    zone = zones[0]
    assert isinstance(zone, gridvane.ZoneResult)
    values = read_bands(source_tif)[band - 1].astype(np.float64)
    as_dict = zone.to_dict()
    assert list(as_dict) == ZONE_KEYS
    assert type(as_dict["zone_id"]) is int and type(as_dict["count"]) is int
    assert as_dict == {key: getattr(zone, key) for key in ZONE_KEYS}
    assert zone.zone_id == 1 and zone.count == values.size
    assert zone.mean == pytest.approx(values.mean(), rel=1e-5)
    assert zone.sum == pytest.approx(values.sum(), rel=1e-5)
    assert zone.min == pytest.approx(values.min(), rel=1e-6)
    assert zone.max == pytest.approx(values.max(), rel=1e-6)
    assert zone.std_dev == pytest.approx(values.std(), rel=1e-4)
    with pytest.raises(AttributeError):
        zone.mean = 0.0


@pending
def test_zones_of_a_collection_are_distinct_objects_in_document_order(source_tif):
    ring = covering_polygon()
    geojson = json.dumps({"type": "GeometryCollection", "geometries": [
        {"type": "Polygon", "coordinates": [ring]},
        {"type": "Point", "coordinates": [0.0, 0.0]},
        {"type": "Polygon", "coordinates": [ring]},
    ]})
    zones = gridvane.open(source_tif).zonal_stats(geojson, ["mean"], 1, False)
    assert [zone.zone_id for zone in zones] == [1, 2]
    assert zones[0] is not zones[1]


@pending
def test_text_that_is_not_geojson_gives_no_zones(source_tif):
    assert gridvane.open(source_tif).zonal_stats("not geojson") == []


def test_zonal_stats_wants_a_list_of_str_for_stats(source_tif):
    with pytest.raises(TypeError):
        gridvane.open(source_tif).zonal_stats("{}", "mean")


@pytest.fixture
def scenes(make_geotiff):
    return [make_geotiff(f"scene{i}.tif", count=1, seed=i) for i in range(4)]


@pending
@pytest.mark.parametrize("op, reference", [
    ("mean", lambda s: s.mean(axis=0)),
    ("min", lambda s: s.min(axis=0)),
    ("max", lambda s: s.max(axis=0)),
])
def test_temporal_with_defaults_returns_a_runnable_chain(scenes, op, reference):
    chain = gridvane.open_stack(scenes).temporal(op)
    assert isinstance(chain, gridvane.Chain)
    stack = np.stack([read_bands(path)[0] for path in scenes])
    info = chain.get_info()
    assert (info["width"], info["height"]) == (70, 45)
    np.testing.assert_allclose(chain.to_memory().data(), reference(stack), rtol=1e-5, atol=1e-5)


def test_temporal_time_values_must_be_numbers(scenes):
    with pytest.raises(TypeError):
        gridvane.open_stack(scenes).temporal("trend", time_values=["a", "b"])


def test_reductions_not_built_yet_say_so(source_tif, scenes):
    geojson = json.dumps({"type": "Polygon", "coordinates": [covering_polygon()]})
    with pytest.raises(RuntimeError, match="^Not built yet: zonal statistics$"):
        gridvane.open(source_tif).zonal_stats(geojson)
    with pytest.raises(RuntimeError, match="^Not built yet: temporal reduction$"):
        gridvane.open_stack(scenes).temporal("mean")
