"""Building chains and stacks: argument matching and conversion, copy-on-append,
metadata reads through get_info, and the checks of open_stack."""
import re

import numpy as np
import pytest
from osgeo import gdal, osr

import gridvane
from conftest import cannot_open_missing, utm33_wkt

RADIUS_LIMIT = "focal: radius must be at most 23169, a window of at most 2147483647 cells: "
WINDOW_LIMIT = ("texture: window must be at most 46339 (an even window grows by 1), a window of "
                "at most 2147483647 cells: ")
NO_OPS_MESSAGE = ("Chain must contain at least one algebra(), focal(), terrain(), texture(), "
                  "or zonal_stats() operation.")


def gdal_description(path):
    dataset = gdal.Open(str(path))
    return {
        "width": dataset.RasterXSize,
        "height": dataset.RasterYSize,
        "geotransform": list(dataset.GetGeoTransform()),
        "crs": dataset.GetProjectionRef() or "",
    }


# --- open and get_info ------------------------------------------------------

def test_open_touches_no_file_and_get_info_reports_the_missing_source(tmp_path):
    missing = str(tmp_path / "absent.tif")
    chain = gridvane.open(missing)
    assert isinstance(chain, gridvane.Chain)
    with pytest.raises(RuntimeError, match="^" + re.escape(cannot_open_missing(missing)) + "$"):
        chain.get_info()


@pytest.mark.parametrize("make, reason", [
    (lambda path: None, "No such file or directory"),
    (lambda path: path.write_text("not a raster\n"), "not recognized as a supported file format."),
    (lambda path: path.mkdir(), "not recognized as a supported file format."),
], ids=["missing", "text", "directory"])
def test_a_source_gdal_cannot_open_is_refused_with_gdals_reason(tmp_path, capfd, make, reason):
    path = tmp_path / "source.tif"
    make(path)
    expected = f"Cannot open: {path}: {reason}"
    seen = []
    gdal.PushErrorHandler(lambda klass, number, message: seen.append(message))
    try:
        for call in (lambda: gridvane.open(str(path)).get_info(),
                     lambda: gridvane.open(str(path)).terrain(),
                     lambda: gridvane.open(str(path)).algebra("B1").to_memory(),
                     lambda: gridvane.open_stack([str(path)])):
            with pytest.raises(RuntimeError) as raised:
                call()
            assert str(raised.value) == expected
    finally:
        gdal.PopErrorHandler()
    # GDAL's words are in the exception alone: not on stderr, not with Python's handler.
    assert seen == []
    assert "ERROR" not in capfd.readouterr().err


def test_terrain_reads_the_source_when_it_is_built(tmp_path):
    missing = str(tmp_path / "absent.tif")
    with pytest.raises(RuntimeError, match="^" + re.escape(cannot_open_missing(missing)) + "$"):
        gridvane.open(missing).terrain()


@pytest.mark.parametrize("options", [
    dict(),
    dict(georef=False),
    dict(tiled=True),
    dict(interleave="PIXEL"),
    dict(tiled=True, interleave="PIXEL", dtype=gdal.GDT_UInt16, count=4),
    dict(count=1, width=1, height=1),
], ids=["striped", "no-georef", "tiled", "pixel", "tiled-pixel-uint16", "one-pixel"])
def test_get_info_describes_the_source_as_gdal_reads_it(make_geotiff, options):
    path = make_geotiff(**options)
    info = gridvane.open(path).get_info()
    assert list(info) == ["width", "height", "geotransform", "crs"]
    assert type(info["width"]) is int and type(info["height"]) is int
    assert len(info["geotransform"]) == 6
    assert all(type(value) is float for value in info["geotransform"])
    assert info == gdal_description(path)


def test_get_info_of_a_reprojection_reports_the_target_grid(source_tif):
    chain = gridvane.open(source_tif)
    info = chain.reproject("EPSG:4326", 0.001, 0.001).get_info()
    target = osr.SpatialReference()
    target.SetFromUserInput(info["crs"])
    assert target.GetAuthorityCode(None) == "4326"
    assert info["geotransform"][1] == pytest.approx(0.001)
    assert info["geotransform"][5] == pytest.approx(-0.001)
    # Only the first reproject describes the grid.
    twice = chain.reproject("EPSG:4326", 0.001, 0.001).reproject("EPSG:3857", 10.0, 10.0)
    assert twice.get_info() == info


def test_get_info_refuses_an_invalid_target_crs(source_tif):
    with pytest.raises(RuntimeError, match="^Invalid target CRS: not a crs$"):
        gridvane.open(source_tif).reproject("not a crs").get_info()


# --- copy-on-append -----------------------------------------------------------

def test_builders_return_new_chains_and_leave_the_receiver_unchanged(source_tif):
    base = gridvane.open(source_tif)
    source_info = base.get_info()
    built = [
        base.algebra("B1 * 2"),
        base.clip('{"type": "Polygon", "coordinates": []}'),
        base.reproject("EPSG:4326", 0.001, 0.001),
        base.focal(),
        base.terrain(),
        base.texture(),
    ]
    assert len({id(chain) for chain in built + [base]}) == len(built) + 1
    assert all(isinstance(chain, gridvane.Chain) for chain in built)
    assert base.get_info() == source_info
    assert built[2].get_info() != source_info
    # The receiver still has no operation of its own, so it cannot run.
    with pytest.raises(RuntimeError, match="^" + re.escape(NO_OPS_MESSAGE) + "$"):
        base.to_memory()


@pytest.mark.parametrize("build, message", [
    (lambda c: c.focal("average"), "Unknown focal stat: average"),
    (lambda c: c.focal("nope", 1, "hexagon"), "Unknown focal stat: nope"),
    (lambda c: c.focal("max", shape="Circle"), "Unknown focal shape: Circle"),
    (lambda c: c.terrain(["Slope"]), "Unknown terrain metric: Slope"),
    (lambda c: c.texture(["contrast", "glow"]), "Unknown GLCM feature: glow"),
    (lambda c: c.focal("mean", 23170), RADIUS_LIMIT + "23170"),
    (lambda c: c.focal("mean", 2**31 - 2), RADIUS_LIMIT + "2147483646"),
    (lambda c: c.focal("mean", 2**31 - 1, "circle"), RADIUS_LIMIT + "2147483647"),
    (lambda c: c.texture(window=46340), WINDOW_LIMIT + "46340"),
    (lambda c: c.texture(window=46341), WINDOW_LIMIT + "46341"),
    (lambda c: c.texture(window=2**31 - 1), WINDOW_LIMIT + "2147483647"),
    # A range that is not finite would quantise every value to one level.
    (lambda c: c.texture(val_min=float("nan")), "texture: val_min must be finite: nan"),
    (lambda c: c.texture(val_min=-float("inf"), val_max=1.0),
     "texture: val_min must be finite: -inf"),
    (lambda c: c.texture(val_min=0.0, val_max=float("inf")), "texture: val_max must be finite: inf"),
    (lambda c: c.texture(val_min=float("nan"), val_max=float("nan")),
     "texture: val_min must be finite: nan"),
])
def test_refused_builder_arguments_name_the_value(source_tif, build, message):
    chain = gridvane.open(source_tif)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        build(chain)
    assert chain.get_info()["width"] == 70


# --- argument matching and conversion ----------------------------------------

def test_integer_arguments_refuse_floats_and_accept_integer_like_objects(source_tif):
    chain = gridvane.open(source_tif)
    with pytest.raises(TypeError):
        chain.focal(radius=2.0)
    assert isinstance(chain.focal(radius=2), gridvane.Chain)
    assert isinstance(chain.focal(radius=np.int64(2)), gridvane.Chain)
    assert isinstance(chain.iter_begin(np.int32(2)), gridvane.ChunkQueue)


@pytest.mark.parametrize("call", [
    lambda c: c.algebra(),
    lambda c: c.algebra("B1", "B2"),
    lambda c: c.algebra(expr="B1"),
    lambda c: c.focal(stats="mean"),
    lambda c: c.reproject(res_x=30.0),
    lambda c: c.algebra(1),
    lambda c: c.save_local(),
])
def test_unmatched_calls_raise_type_error(source_tif, call):
    with pytest.raises(TypeError):
        call(gridvane.open(source_tif))


def test_list_arguments_take_sequences_but_not_a_string(source_tif):
    chain = gridvane.open(source_tif)
    with pytest.raises(TypeError):
        chain.terrain("slope")
    with pytest.raises(TypeError):
        chain.texture(b"asm")
    assert isinstance(chain.terrain(("slope", "aspect")), gridvane.Chain)
    assert isinstance(chain.texture(features=["asm"]), gridvane.Chain)


def test_reproject_positional_ints_are_resolutions(source_tif):
    chain = gridvane.open(source_tif)
    by_position = chain.reproject("EPSG:32633", 60, 90).get_info()
    assert by_position["geotransform"][1] == 60.0
    assert by_position["geotransform"][5] == -90.0
    by_keyword = chain.reproject(res_y=90.0, target_crs="EPSG:32633", res_x=60.0).get_info()
    assert by_keyword == by_position


def test_reproject_target_extent_by_keyword(source_tif):
    info = gridvane.open(source_tif).reproject(
        "EPSG:32633", 30.0, 30.0, te_xmin=500300.0, te_ymin=4099100.0, te_xmax=501200.0,
        te_ymax=4099700.0).get_info()
    assert info["geotransform"][0] == pytest.approx(500300.0)
    assert info["geotransform"][3] == pytest.approx(4099700.0)
    assert (info["width"], info["height"]) == (30, 20)


def test_keyword_and_positional_calls_agree(source_tif):
    chain = gridvane.open(source_tif)
    keyword = chain.reproject("EPSG:4326", resampling="nearest", nodata=0).get_info()
    positional = chain.reproject("EPSG:4326", 0.0, 0.0, "nearest", 0.0).get_info()
    assert keyword == positional


# --- open_stack ----------------------------------------------------------------

def test_open_stack_refuses_an_empty_list():
    with pytest.raises(RuntimeError, match="^open_stack: empty file list$"):
        gridvane.open_stack([])


def test_open_stack_refuses_a_single_string(source_tif):
    with pytest.raises(TypeError):
        gridvane.open_stack(source_tif)


def test_open_stack_accepts_tuples_and_lists(make_geotiff):
    paths = [make_geotiff(f"scene{i}.tif", count=1, seed=i) for i in range(3)]
    assert isinstance(gridvane.open_stack(tuple(paths)), gridvane.StackChain)
    assert isinstance(gridvane.open_stack(paths[:1]), gridvane.StackChain)


def test_open_stack_accepts_scenes_that_differ_only_in_bands_and_data_type(make_geotiff):
    paths = [make_geotiff("a.tif", count=1),
             make_geotiff("b.tif", count=2, dtype=gdal.GDT_UInt16)]
    assert isinstance(gridvane.open_stack(paths), gridvane.StackChain)


@pytest.mark.parametrize("sizes, message", [
    ([(100, 80), (100, 80), (100, 81)],
     "open_stack: scene 2 size (100x81) differs from scene 0 (100x80). Reproject first."),
    ([(100, 80), (99, 80), (98, 80)],
     "open_stack: scene 1 size (99x80) differs from scene 0 (100x80). Reproject first."),
])
def test_open_stack_names_the_first_scene_of_another_size(make_geotiff, sizes, message):
    paths = [make_geotiff(f"s{i}.tif", count=1, width=w, height=h)
             for i, (w, h) in enumerate(sizes)]
    with pytest.raises(RuntimeError) as raised:
        gridvane.open_stack(paths)
    assert str(raised.value) == message


def test_open_stack_reads_every_scene_before_comparing_sizes(make_geotiff, tmp_path):
    missing = str(tmp_path / "gone.tif")
    paths = [make_geotiff("a.tif", count=1), make_geotiff("b.tif", count=1, width=5), missing]
    with pytest.raises(RuntimeError) as raised:
        gridvane.open_stack(paths)
    assert str(raised.value) == cannot_open_missing(missing)


def test_stack_builders_return_new_stacks(make_geotiff):
    stack = gridvane.open_stack([make_geotiff("a.tif", count=1), make_geotiff("b.tif", count=1)])
    algebra = stack.algebra("B1 + 1")
    reprojected = stack.reproject("EPSG:4326", resampling="nearest", nodata=0)
    assert isinstance(algebra, gridvane.StackChain) and algebra is not stack
    assert isinstance(reprojected, gridvane.StackChain) and reprojected is not stack
    with pytest.raises(TypeError):
        stack.reproject("EPSG:4326", te_xmin=1.0)


@pytest.mark.parametrize("run, message", [
    (lambda c: c.algebra("B1 + B2").to_memory(),
     "Band B2 is out of range: the source has 1 band."),
    (lambda c: c.zonal_stats('{"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], '
                             '[0, 0]]]}', [], 2),
     "zonal_stats: band 2 is out of range: the source has 1 band."),
])
def test_a_band_beyond_a_one_band_source_is_refused(make_geotiff, run, message):
    chain = gridvane.open(make_geotiff(count=1))
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        run(chain)
