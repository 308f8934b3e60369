"""Checks the cuda-backend module on a machine without a GPU: it imports (the
import makes no CUDA call) and its first run fails with the runtime's error."""
import os
import sys
import tempfile

import numpy as np
from osgeo import gdal

import gridvane

assert "site-packages" not in gridvane.__file__, gridvane.__file__
names = sorted(n for n in dir(gridvane) if not n.startswith("_"))
print("cuda module imported:", gridvane.__file__)
print("surface:", ", ".join(names))

with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "src.tif")
    ds = gdal.GetDriverByName("GTiff").Create(src, 64, 48, 1, gdal.GDT_Float32)
    ds.GetRasterBand(1).WriteArray(np.ones((48, 64), np.float32))
    ds = None
    try:
        gridvane.open(src).algebra("B1 * 2").to_memory()
    except RuntimeError as e:
        if not str(e).startswith("CUDA error: "):
            sys.exit(f"unexpected failure: {e}")
        print("first run failed as expected here:", e)
    else:
        sys.exit("a run succeeded without a GPU")
