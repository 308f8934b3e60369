"""GDAL's words about a reference system that cannot be used: they end the
call's RuntimeError and never reach standard error or a GDAL handler installed
from Python."""
import json
import subprocess
import sys

import pytest
from osgeo import gdal, osr

# Installs a GDAL handler from Python, runs every way a target CRS is parsed
# and prints one JSON line: each call's error text and what the handler saw.
CRS_SCRIPT = r"""
import json, sys
from osgeo import gdal
import gridvane
seen = []
gdal.PushErrorHandler(lambda error_class, number, message: seen.append(message))
text, source, out = sys.argv[1:]
chain = gridvane.open(source).reproject(text)
calls = {
    "get_info": lambda: chain.get_info(),
    "to_memory": lambda: chain.algebra("B1").to_memory(),
    "save_local": lambda: chain.algebra("B1").save_local(out),
    "iter_begin": lambda: chain.algebra("B1").iter_begin(2).next(),
}
raised = {}
for name, call in calls.items():
    try:
        call()
        raised[name] = None
    except RuntimeError as error:
        raised[name] = str(error)
print(json.dumps({"raised": raised, "seen": seen}))
"""


def gdal_words_on(text):
    """What GDAL itself says when it cannot parse `text` as a reference system."""
    messages = []
    gdal.PushErrorHandler(lambda error_class, number, message: messages.append(message))
    try:
        osr.SpatialReference().SetFromUserInput(text)
    except RuntimeError:
        pass
    finally:
        gdal.PopErrorHandler()
    return messages[0]


@pytest.mark.parametrize("text", ["EPSG:bogus", "+proj=nowhere"])
def test_gdal_words_on_a_target_crs_end_the_error_and_reach_no_handler(make_geotiff, tmp_path,
                                                                      text):
    source = make_geotiff(count=1)
    done = subprocess.run([sys.executable, "-c", CRS_SCRIPT, text, source,
                           str(tmp_path / "out.tif")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    expected = f"Invalid target CRS: {text}: {gdal_words_on(text)}"
    assert report["raised"] == dict.fromkeys(report["raised"], expected)
    assert report["seen"] == []
    assert "ERROR" not in done.stderr
    assert not (tmp_path / "out.tif").exists()
