"""The main job: an NDVI pipeline over a four-band GeoTIFF, materialised three ways.

Writes the scene with GDAL (a synthetic 4-band UTM scene: blue, green, red,
near infrared) unless one is given, then saves NDVI with save_local, runs the
same chain through to_memory and iter_begin, and reports what it wrote.
"""
import argparse
import os
import sys
import time

import numpy as np
from osgeo import gdal, osr

import gridvane

gdal.UseExceptions()


def write_scene(path, width=3000, height=2200):
    """A tiled 4-band UInt16 scene in UTM zone 33N with fields, water and forest."""
    drv = gdal.GetDriverByName("GTiff")
    ds = drv.Create(path, width, height, 4, gdal.GDT_UInt16,
                    ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE",
                     "INTERLEAVE=BAND"])
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[0:height, 0:width]
    vegetation = 0.5 + 0.5 * np.sin(xx / 170.0) * np.cos(yy / 230.0)
    water = ((xx - width * 0.3) ** 2 + (yy - height * 0.6) ** 2) < (height * 0.15) ** 2
    red = 900 + 1800 * (1 - vegetation)
    nir = 1200 + 3800 * vegetation
    red[water], nir[water] = 400, 150
    bands = [700 + 300 * (1 - vegetation), 800 + 500 * vegetation, red, nir]
    for i, values in enumerate(bands, start=1):
        noisy = values + rng.normal(0, 40, size=values.shape)
        ds.GetRasterBand(i).WriteArray(np.clip(noisy, 1, 65535).astype(np.uint16))
    ds = None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("out_dir", help="folder that receives the scene and the NDVI GeoTIFF")
    parser.add_argument("--scene", help="a 4-band GeoTIFF to use instead of the synthetic one")
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)

    scene = args.scene or os.path.join(args.out_dir, "scene_4band.tif")
    if not args.scene:
        write_scene(scene)
    ndvi_path = os.path.join(args.out_dir, "ndvi.tif")
    chain = gridvane.open(scene).algebra("(B4 - B3) / (B4 + B3)")

    t0 = time.perf_counter()
    chain.save_local(ndvi_path)
    t_save = time.perf_counter() - t0

    t0 = time.perf_counter()
    result = chain.to_memory()
    data = result.data()
    t_memory = time.perf_counter() - t0

    t0 = time.perf_counter()
    queue = chain.iter_begin(2)
    chunks, rows = 0, 0
    while (chunk := queue.next()) is not None:
        chunks += 1
        rows += chunk["height"]
    t_stream = time.perf_counter() - t0

    info = chain.get_info()
    written_ds = gdal.Open(ndvi_path)  # the band needs its dataset alive
    written = written_ds.GetRasterBand(1).ReadAsArray()
    written_ds = None
    print(f"source:        {scene}")
    print(f"output:        {ndvi_path}")
    print(f"grid:          {info['width']} x {info['height']}, geotransform {tuple(info['geotransform'])}")
    print(f"NDVI range:    {float(data.min()):.4f} .. {float(data.max()):.4f}, mean {float(data.mean()):.4f}")
    print(f"file == memory: {bool(np.array_equal(written, data))}")
    print(f"streamed:      {chunks} chunks, {rows} rows")
    print(f"time:          save_local {t_save:.2f} s, to_memory {t_memory:.2f} s, "
          f"iter_begin {t_stream:.2f} s")
    return 0 if rows == info["height"] else 1


if __name__ == "__main__":
    sys.exit(main())
