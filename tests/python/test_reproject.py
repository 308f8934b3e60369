"""Reprojected chains against gdalwarp (-et 0, 2 x 2 bilinear) on GeoTIFFs made
with GDAL: affine grids pixel for pixel, harder grids (a CRS change, rotated and
sheared sources, a target larger than its projection's domain) by footprint and
per-pixel tolerances, and every materialisation with and without a clip."""
import json
import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import boto3
import numpy as np
import pytest
from osgeo import gdal, osr
from scipy import ndimage

import gridvane
from conftest import s3_environment

gdal.UseExceptions()

NODATA = -9999.0
UTM33 = "EPSG:32633"
ORTHO_EQUATOR = "+proj=ortho +lat_0=0 +lon_0=20 +datum=WGS84"


def gis_order_srs(text):
    srs = osr.SpatialReference()
    srs.SetFromUserInput(text)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return srs


def write_source(path, values, geotransform, crs=UTM33, block=16, options=None):
    """A one-band Float32 GeoTIFF, tiled unless creation options are given."""
    values = np.asarray(values, np.float32)
    height, width = values.shape
    if options is None:
        options = ["TILED=YES", f"BLOCKXSIZE={block}", f"BLOCKYSIZE={block}"]
    dataset = gdal.GetDriverByName("GTiff").Create(
        str(path), width, height, 1, gdal.GDT_Float32, options=options)
    dataset.SetGeoTransform(geotransform)
    dataset.SetProjection(gis_order_srs(crs).ExportToWkt())
    dataset.GetRasterBand(1).WriteArray(values)
    dataset = None
    return str(path)


def field(height, width, seed=0):
    """Smooth relief plus noise: bilinear blends differ from their neighbours."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float64)
    relief = 300 + 80 * np.sin(xx / 9.0) * np.cos(yy / 13.0) + 0.4 * xx + 0.2 * yy
    return (relief + rng.uniform(0, 20, size=(height, width))).astype(np.float32)


@dataclass
class Grid:
    crs: str
    te: tuple  # xmin, ymin, xmax, ymax
    res: tuple  # x, y

    def reproject(self, chain, resampling):
        return chain.reproject(self.crs, self.res[0], self.res[1], resampling, NODATA, *self.te)


def described_grid(source, crs, res=0.0):
    """The grid gridvane derives for `crs` (extent of the source's corners)."""
    info = gridvane.open(source).reproject(crs, res, res).get_info()
    gt, width, height = info["geotransform"], info["width"], info["height"]
    return Grid(crs, (gt[0], gt[3] + height * gt[5], gt[0] + width * gt[1], gt[3]),
                (gt[1], -gt[5]))


def ours(source, grid, resampling="nearest"):
    return grid.reproject(gridvane.open(source), resampling).algebra("B1").to_memory().data()


def gdalwarp(source, grid, resampling, out_path):
    options = ["-t_srs", grid.crs, "-te", *map(repr, grid.te), "-tr", *map(repr, grid.res),
               "-r", {"nearest": "near", "bilinear": "bilinear"}[resampling],
               "-dstnodata", repr(NODATA), "-ot", "Float32", "-et", "0",
               "-wo", "XSCALE=1", "-wo", "YSCALE=1", "-overwrite"]
    gdal.Warp(str(out_path), source, options=options)
    return gdal.Open(str(out_path)).ReadAsArray().astype(np.float32)


def transform_points(transformation, xs, ys):
    """(x, y) arrays through an OSR transformation; NaN where a point fails."""
    was = osr.GetUseExceptions()
    osr.DontUseExceptions()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        points = np.array(transformation.TransformPoints(
            np.column_stack([xs, ys]).tolist()), dtype=np.float64).reshape(-1, 3)
    finally:
        gdal.PopErrorHandler()
        if was:
            osr.UseExceptions()
    points[~np.isfinite(points[:, 0]) | ~np.isfinite(points[:, 1])] = np.nan
    return points[:, 0], points[:, 1]


def source_positions(source, grid, cols, rows):
    """Source pixel positions (pixel k spans [k, k + 1)) of output positions."""
    dataset = gdal.Open(source)
    transformation = osr.CoordinateTransformation(
        gis_order_srs(grid.crs), gis_order_srs(dataset.GetProjection()))
    xs = grid.te[0] + np.asarray(cols, np.float64) * grid.res[0]
    ys = grid.te[3] - np.asarray(rows, np.float64) * grid.res[1]
    gx, gy = transform_points(transformation, xs.ravel(), ys.ravel())
    inv = gdal.InvGeoTransform(dataset.GetGeoTransform())
    px = inv[0] + gx * inv[1] + gy * inv[2]
    py = inv[3] + gx * inv[4] + gy * inv[5]
    return px.reshape(np.shape(cols)), py.reshape(np.shape(cols))


def pixel_centre_positions(source, grid, shape):
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]] + 0.5
    return source_positions(source, grid, cols, rows)


def bilinear_tolerance(values, px, py, position_error=0.0):
    """(max - min) of the 2 x 2 source pixels a bilinear sample blends, times
    1/128 against the reference and 1/256 more for 8-bit filter weights."""
    height, width = values.shape
    i0 = np.floor(np.nan_to_num(px) - 0.5).astype(np.int64)
    j0 = np.floor(np.nan_to_num(py) - 0.5).astype(np.int64)
    four = [values[np.clip(j, 0, height - 1), np.clip(i, 0, width - 1)]
            for j in (j0, j0 + 1) for i in (i0, i0 + 1)]
    spread = np.max(four, axis=0) - np.min(four, axis=0)
    return spread * (1 / 128 + 1 / 256 + position_error) + 1e-3


def compare_with_reference(result, reference, values, px, py, resampling, exclude=None,
                           position_error=0.0):
    """gdalwarp's footprint but within one pixel of its edge; at least 99 % of
    nearest pixels equal; every bilinear pixel within the tolerance, widened by
    `position_error` source pixels of the 2 x 2 spread. Returns the number of
    pixels compared."""
    assert result.shape == reference.shape
    valid = reference != NODATA
    square = np.ones((3, 3), bool)
    edge = ndimage.binary_dilation(valid, square) & ~ndimage.binary_erosion(valid, square)
    away = ~edge if exclude is None else ~edge & ~exclude
    footprint_differs = (valid != (result != NODATA)) & away
    assert not footprint_differs.any(), np.argwhere(footprint_differs)[:10]
    both = valid & away
    if resampling == "nearest":
        assert np.mean(result[both] == reference[both]) >= 0.99
    else:
        tolerance = bilinear_tolerance(values, px, py, position_error)
        off = both & (np.abs(result - reference) > tolerance)
        assert not off.any(), [(tuple(p), result[tuple(p)], reference[tuple(p)])
                               for p in np.argwhere(off)[:5]]
    return int(both.sum())


# --- affine grids: pixel for pixel -------------------------------------------

UTM_ORIGIN = (500000.0, 4100000.0)


def affine_case(tmp_path, name):
    x0, y0 = UTM_ORIGIN
    if name == "upsample-10":
        # Ten columns, each holding its index, at a tenth of their size.
        values = np.tile(np.arange(10, dtype=np.float32), (3, 1))
        source = write_source(tmp_path / "src.tif", values, (x0, 30.0, 0.0, y0, 0.0, -30.0))
        return source, values, Grid(UTM33, (x0, y0 - 90.0, x0 + 300.0, y0), (3.0, 3.0))
    # Twice the size, offset a quarter source pixel: no centre on a pixel edge.
    values = field(48, 64)
    source = write_source(tmp_path / "src.tif", values, (x0, 30.0, 0.0, y0, 0.0, -30.0))
    return source, values, Grid(UTM33, (x0 + 7.5, y0 - 1440.0 - 7.5, x0 + 1920.0 + 7.5, y0 - 7.5),
                                (60.0, 60.0))


@pytest.mark.parametrize("resampling", ["nearest", "bilinear"])
@pytest.mark.parametrize("case", ["upsample-10", "downsample-2"])
def test_affine_grids_match_gdalwarp(tmp_path, case, resampling):
    source, values, grid = affine_case(tmp_path, case)
    result = ours(source, grid, resampling)
    reference = gdalwarp(source, grid, resampling, tmp_path / "ref.tif")
    assert result.shape == reference.shape
    assert not (reference == NODATA).any()
    if resampling == "nearest":
        np.testing.assert_array_equal(result, reference)
        if case == "upsample-10":
            np.testing.assert_array_equal(result[0, :20], [0.0] * 10 + [1.0] * 10)
    else:
        px, py = pixel_centre_positions(source, grid, result.shape)
        compare_with_reference(result, reference, values, px, py, resampling)


# --- harder grids --------------------------------------------------------------

def harder_case(tmp_path, name):
    """Grids that no single affine map holds, and sources beyond the largest
    CUDA array (131072 x 65536)."""
    x0, y0 = UTM_ORIGIN
    if name == "stripped-wide":
        # 140000 columns in strips of one row, 1 m x 400 m pixels: every
        # output row of 0.001 degrees reaches across the whole source.
        values = np.mod(field(8, 140000, seed=6), 1000)  # float32 steps well below the tolerance
        source = write_source(tmp_path / "wide.tif", values, (x0, 1.0, 0.0, y0, 0.0, -400.0),
                              options=["COMPRESS=DEFLATE"])
        return source, values, described_grid(source, "EPSG:4326", 0.001)
    if name == "tall-downsampled":
        # 70000 rows of 10 m x 1 m, downsampled 700 times in y: one chunk of
        # 100 output rows covers them all.
        values = np.mod(field(70000, 16, seed=7), 1000)
        source = write_source(tmp_path / "tall.tif", values, (x0, 10.0, 0.0, y0, 0.0, -1.0),
                              options=["COMPRESS=DEFLATE", "TILED=YES"])
        te = described_grid(source, "EPSG:4326").te
        return source, values, Grid("EPSG:4326", te, ((te[2] - te[0]) / 32, (te[3] - te[1]) / 100))
    if name == "utm-to-geographic":
        values = field(150, 200)
        source = write_source(tmp_path / "src.tif", values, (x0, 30.0, 0.0, y0, 0.0, -30.0))
        return source, values, described_grid(source, "EPSG:4326")
    if name == "rotated-45":
        # Columns run up and to the right, rows down and to the right. Every
        # 512-row output chunk covers a diagonal band of the source much
        # taller than the chunk.
        values = field(1200, 300, seed=1)
        s = 10.0 / np.sqrt(2.0)
        source = write_source(tmp_path / "src.tif", values, (x0, s, s, y0, s, -s))
        return source, values, described_grid(source, UTM33, 10.0)
    # Rows that climb 0.618 pixels per column (no pixel centre lands on a
    # source pixel edge): across the wide output a chunk's rows reach further
    # up and down the source than its height.
    values = field(1000, 900, seed=2)
    source = write_source(tmp_path / "src.tif", values, (x0, 10.0, 0.0, y0, 6.1803, -10.0))
    return source, values, described_grid(source, UTM33, 10.0)


@pytest.mark.parametrize("resampling", ["nearest", "bilinear"])
@pytest.mark.parametrize("case", ["utm-to-geographic", "rotated-45", "sheared-wide",
                                  "stripped-wide", "tall-downsampled"])
def test_harder_grids_match_gdalwarp(tmp_path, case, resampling):
    source, values, grid = harder_case(tmp_path, case)
    result = ours(source, grid, resampling)
    reference = gdalwarp(source, grid, resampling, tmp_path / "ref.tif")
    px, py = pixel_centre_positions(source, grid, result.shape)
    compared = compare_with_reference(result, reference, values, px, py, resampling)
    assert compared > 0.9 * (reference != NODATA).sum()


def test_rotated_footprint_has_no_nodata_inside(tmp_path):
    source, values, grid = harder_case(tmp_path, "rotated-45")
    result = ours(source, grid, "bilinear")
    px, py = pixel_centre_positions(source, grid, result.shape)
    height, width = values.shape
    inside = (px >= 1) & (px < width - 1) & (py >= 1) & (py < height - 1)
    assert inside.sum() > 0.25 * result.size
    assert not (result[inside] == NODATA).any()


def lattice_cells_with_failed_points(source, grid, shape):
    """Output pixels whose lattice cell has a corner that does not transform
    (one chunk: the output is at most 512 rows high)."""
    height, width = shape
    assert height <= 512
    steps = np.arange(32) / 31.0
    cols, rows = np.meshgrid((width - 1) * steps + 0.5, (height - 1) * steps + 0.5)
    px, _ = source_positions(source, grid, cols, rows)
    failed = np.isnan(px)
    cell_failed = failed[:-1, :-1] | failed[1:, :-1] | failed[:-1, 1:] | failed[1:, 1:]
    cx = np.minimum((np.arange(width) / (width - 1) * 31).astype(int), 30)
    cy = np.minimum((np.arange(height) / (height - 1) * 31).astype(int), 30)
    return cell_failed[np.ix_(cy, cx)]


@pytest.mark.parametrize("resampling", ["nearest", "bilinear"])
def test_orthographic_target_beyond_its_disc_matches_gdalwarp(tmp_path, resampling):
    # 3 degree pixels around the disc's centre; the target reaches beyond the
    # disc, where lattice points do not transform.
    values = field(20, 20, seed=3)
    source = write_source(tmp_path / "centre.tif", values, (-10.0, 3.0, 0.0, 30.0, 0.0, -3.0),
                          crs="EPSG:4326")
    grid = Grid(ORTHO_EQUATOR, (-7.0e6, -7.0e6, 7.0e6, 7.0e6), (50000.0, 50000.0))
    result = ours(source, grid, resampling)
    reference = gdalwarp(source, grid, resampling, tmp_path / "ref.tif")
    assert result.shape == (280, 280)
    near_failures = lattice_cells_with_failed_points(source, grid, result.shape)
    assert near_failures.any() and not near_failures.all()
    px, py = pixel_centre_positions(source, grid, result.shape)
    # The lattice interpolates positions across cells of 450 km, which bend on
    # the disc: they stray up to a few hundredths of a source pixel from the
    # exact per-pixel positions of gdalwarp -et 0.
    compared = compare_with_reference(result, reference, values, px, py, resampling,
                                      exclude=near_failures, position_error=0.05)
    assert compared > 0.9 * (reference != NODATA).sum()
    # Beyond the disc everything is nodata.
    assert (result[np.isnan(px)] == NODATA).all()


def test_extent_reaching_far_below_the_source_gives_nodata_chunks(tmp_path):
    x0, y0 = UTM_ORIGIN
    values = field(40, 50, seed=4)
    source = write_source(tmp_path / "src.tif", values, (x0, 30.0, 0.0, y0, 0.0, -30.0))
    # 1100 rows of 30 m: the source fills the first 40, chunks 2 and 3 see none of it.
    grid = Grid(UTM33, (x0, y0 - 33000.0, x0 + 1500.0, y0), (30.0, 30.0))
    result = ours(source, grid, "nearest")
    reference = gdalwarp(source, grid, "nearest", tmp_path / "ref.tif")
    np.testing.assert_array_equal(result, reference)
    assert (result[40:] == NODATA).all()
    np.testing.assert_array_equal(result[:40], values)


def test_polar_target_takes_the_source_pixels_of_gdalwarp_across_the_antimeridian(tmp_path):
    # Longitudes -180 .. 180 and latitudes 60 .. 90 onto the grid of its
    # corners in polar stereographic: the antimeridian runs from the pole
    # (bottom right) to the far corner. Each value names its source pixel.
    rows, cols = np.mgrid[0:300, 0:360]
    values = (rows * 1000 + cols).astype(np.float32)
    source = write_source(tmp_path / "arctic.tif", values, (-180.0, 1.0, 0.0, 90.0, 0.0, -0.1),
                          crs="EPSG:4326")
    grid = described_grid(source, "EPSG:3413")
    result = ours(source, grid, "nearest")
    reference = gdalwarp(source, grid, "nearest", tmp_path / "ref.tif")
    assert result.shape == (300, 360)
    assert ((result == NODATA) == (reference == NODATA)).all()
    ours_row, ours_col = np.divmod(result, 1000)
    ref_row, ref_col = np.divmod(reference, 1000)
    longitudes_apart = np.abs(ours_col - ref_col)
    longitudes_apart = np.minimum(longitudes_apart, 360 - longitudes_apart)
    # The lattice interpolates a curved mapping: a pixel may take a
    # neighbour of gdalwarp's exact choice, never one across the source: at
    # most a row away, and a column or, near the pole, a row's height (0.1
    # degrees) along the parallel.
    latitude = np.radians(90.0 - (ref_row + 0.5) * 0.1)
    along_parallel = longitudes_apart * np.cos(latitude)
    assert (np.abs(ours_row - ref_row) <= 1).all()
    far = (longitudes_apart > 1) & (along_parallel > 0.1)
    assert not far.any(), [(tuple(p), result[tuple(p)], reference[tuple(p)])
                           for p in np.argwhere(far)[:10]]
    assert np.mean(result == reference) > 0.95


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("zero_geotransform, grid, message", [
    (False, Grid(UTM33, (0.0, 0.0, 0.0, 0.0), (INF, INF)),
     "Invalid reprojected grid: the resolution inf x inf is not finite"),
    (False, Grid(UTM33, (0.0, 0.0, 0.0, 0.0), (NAN, 30.0)),
     "Invalid reprojected grid: the resolution nan x 30 is not finite"),
    (False, Grid(UTM33, (500000.0, 3990000.0, INF, 4000000.0), (30.0, 30.0)),
     "Invalid reprojected grid: the target extent 500000, 3990000, inf, 4000000 is not finite"),
    (True, Grid("EPSG:4326", (0.0, 0.0, 0.0, 0.0), (0.0, 0.0)),
     "Cannot invert the geotransform of: {source}"),
    (True, Grid(UTM33, (0.0, 0.0, 0.0, 0.0), (INF, INF)),
     "Cannot invert the geotransform of: {source}"),
], ids=["inf-resolution", "nan-resolution", "inf-extent", "zero-geotransform",
        "zero-geotransform-inf-resolution"])
def test_unusable_grids_are_refused_by_every_entry_before_the_output_is_touched(
        tmp_path, zero_geotransform, grid, message):
    x0, y0 = UTM_ORIGIN
    source = write_source(tmp_path / "src.tif", field(8, 10), (x0, 30.0, 0.0, y0, 0.0, -30.0))
    if zero_geotransform:
        # GeoTIFF cannot store a zero geotransform; a VRT keeps it as written.
        vrt = gdal.Translate(str(tmp_path / "src.vrt"), source, format="VRT")
        vrt.SetGeoTransform((0.0, 0.0, 0.0, 0.0, 0.0, 0.0))
        vrt = None
        source = str(tmp_path / "src.vrt")
    expected = "^" + re.escape(message.format(source=source)) + "$"
    existing = tmp_path / "existing.tif"
    existing.write_bytes(b"kept")
    chain = grid.reproject(gridvane.open(source), "nearest").algebra("B1")
    for run in (chain.get_info, chain.to_memory, lambda: chain.save_local(str(existing)),
                lambda: chain.iter_begin(1).next()):
        with pytest.raises(RuntimeError, match=expected):
            run()
    assert existing.read_bytes() == b"kept"


@pytest.mark.parametrize("target", [UTM33, "EPSG:4326"])
def test_a_source_without_a_crs_is_refused_by_every_entry(tmp_path, target):
    dataset = gdal.GetDriverByName("GTiff").Create(str(tmp_path / "plain.tif"), 10, 8, 1,
                                                   gdal.GDT_Float32)
    dataset.SetGeoTransform((500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0))
    dataset = None
    source = str(tmp_path / "plain.tif")
    assert gdal.Open(source).GetProjectionRef() == ""
    existing = tmp_path / "existing.tif"
    existing.write_bytes(b"kept")
    chain = gridvane.open(source).reproject(target, 30.0, 30.0).algebra("B1")
    for run in (chain.get_info, chain.to_memory, lambda: chain.save_local(str(existing)),
                lambda: chain.iter_begin(1).next()):
        with pytest.raises(RuntimeError) as raised:
            run()
        assert str(raised.value) == "Source has no CRS: " + source
    assert existing.read_bytes() == b"kept"


def test_verbose_run_prints_the_team_and_the_device_budget(tmp_path, capfd):
    source, _, grid = affine_case(tmp_path, "downsample-2")
    grid.reproject(gridvane.open(source), "nearest").algebra("B1").to_memory(verbose=True)
    out = capfd.readouterr().out
    assert re.search(r"^\[Reproject\] Using \d+ threads within \d+ MB VRAM budget\.$", out, re.M), out


# --- every materialisation, with and without a clip ----------------------------

UPLOAD_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    from osgeo import gdal
    import gridvane
    source, crs, te, res, clip, destination, readback = sys.argv[1:8]
    te, res = json.loads(te), json.loads(res)
    chain = gridvane.open(source).reproject(crs, res[0], res[1], "nearest", -9999.0, *te)
    chain = chain.algebra("B1")
    if clip:
        chain = chain.clip(clip)
    chain.save_s3(destination)
    np.save(readback, gdal.Open(destination).ReadAsArray())
    print(json.dumps({"done": True}))
""")


def materialise(kind, chain, grid, tmp_path, request):
    if kind == "to_memory":
        return chain.to_memory().data()
    if kind == "save_local":
        out = tmp_path / "out.tif"
        chain.save_local(str(out))
        dataset = gdal.Open(str(out))
        assert dataset.GetGeoTransform() == pytest.approx(
            (grid.te[0], grid.res[0], 0.0, grid.te[3], 0.0, -grid.res[1]))
        return dataset.ReadAsArray()
    if kind == "iter_begin":
        info = chain.get_info()
        data = np.full((info["height"], info["width"]), np.nan, np.float32)
        queue = chain.iter_begin(2)
        while (chunk := queue.next()) is not None:
            data[chunk["y_offset"]:chunk["y_offset"] + chunk["height"]] = chunk["data"]
        return data
    raise AssertionError(kind)


def grid_box_geojson(grid, col0, row0, col1, row1):
    """A polygon along output pixel edges, in the target CRS."""
    x = lambda c: grid.te[0] + c * grid.res[0]
    y = lambda r: grid.te[3] - r * grid.res[1]
    ring = [[x(col0), y(row0)], [x(col1), y(row0)], [x(col1), y(row1)], [x(col0), y(row1)],
            [x(col0), y(row0)]]
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


@pytest.mark.parametrize("clipped", [False, True], ids=["plain", "clipped"])
@pytest.mark.parametrize("kind", ["to_memory", "save_local", "iter_begin", "save_s3"])
def test_every_materialisation_of_a_reprojection_matches_gdalwarp(tmp_path, kind, clipped,
                                                                  request):
    values = field(45, 60, seed=5)
    x0, y0 = UTM_ORIGIN
    source = write_source(tmp_path / "src.tif", values, (x0, 30.0, 0.0, y0, 0.0, -30.0))
    grid = described_grid(source, "EPSG:4326")
    reference = gdalwarp(source, grid, "nearest", tmp_path / "ref.tif")
    clip = grid_box_geojson(grid, 10, 8, 40, 30) if clipped else ""
    if kind == "save_s3":
        endpoint = request.getfixturevalue("moto_endpoint")
        boto3.client("s3", endpoint_url=f"http://{endpoint}", region_name="us-east-1",
                     aws_access_key_id="testing",
                     aws_secret_access_key="testing").create_bucket(Bucket="gridvane-warp")
        env = dict(os.environ, **s3_environment(endpoint), CPL_TMPDIR=str(tmp_path),
                   GDAL_HTTP_TIMEOUT="10", GDAL_HTTP_MAX_RETRY="0")
        readback = tmp_path / "readback.npy"
        completed = subprocess.run(
            [sys.executable, "-c", UPLOAD_SCRIPT, source, grid.crs, json.dumps(grid.te),
             json.dumps(grid.res), clip, "/vsis3/gridvane-warp/reprojected.tif", str(readback)],
            env=env, capture_output=True, text=True, timeout=120)
        assert completed.returncode == 0, completed.stderr
        result = np.load(readback)
    else:
        chain = grid.reproject(gridvane.open(source), "nearest").algebra("B1")
        if clipped:
            chain = chain.clip(clip)
        result = materialise(kind, chain, grid, tmp_path, request)
    assert result.shape == reference.shape
    kept = np.ones(result.shape, bool)
    if clipped:
        rows, cols = np.mgrid[0:result.shape[0], 0:result.shape[1]]
        inside = (cols >= 11) & (cols <= 38) & (rows >= 9) & (rows <= 28)
        outside = (cols < 9) | (cols > 40) | (rows < 7) | (rows > 30)
        assert (result[outside] == 0).all()
        assert not (result[inside] == 0).any()
        kept = inside
    assert np.mean(result[kept] == reference[kept]) >= 0.99
    assert ((result == NODATA) == (reference == NODATA))[kept & ~edge_of(reference)].all()


def edge_of(reference):
    valid = reference != NODATA
    square = np.ones((3, 3), bool)
    return ndimage.binary_dilation(valid, square) & ~ndimage.binary_erosion(valid, square)
