"""How a run behaves towards the interpreter: GDAL errors on the engine's
threads never reach a Python error handler (which would wait for the
interpreter lock the caller holds), and Ctrl-C stops a run. Each case runs in
a fresh interpreter with a time-out, since the fault is a hang."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import cannot_open_missing

HANDLER_SCRIPT = textwrap.dedent("""
    import json, os, sys
    from osgeo import gdal
    import gridvane
    source, missing, out, install, operation = sys.argv[1:6]
    seen = []
    if install == "SetErrorHandler":
        gdal.SetErrorHandler(lambda klass, number, message: seen.append(message))
    else:
        import logging
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
        logging.getLogger("gdal").addHandler(Keep())
        gdal.ConfigurePythonLogging("gdal")
    chain = {"algebra": lambda: gridvane.open(source).algebra("B1"),
             "focal": lambda: gridvane.open(source).focal("mean", 2),
             "reproject": lambda: gridvane.open(source).reproject("EPSG:4326").algebra("B1")}[operation]()

    def drain():
        queue = chain.iter_begin()
        while queue.next() is not None:
            pass

    report = {}
    for name, run in [("to_memory", lambda: chain.to_memory()),
                      ("save_local", lambda: chain.save_local(out)),
                      ("iter_begin", drain)]:
        try:
            run()
            report[name] = None
        except RuntimeError as error:
            report[name] = str(error)
    report["output_left"] = os.path.exists(out)
    # Outside a run's work the caller's own errors still reach the handler.
    try:
        gridvane.open(missing).get_info()
    except RuntimeError as error:
        report["get_info"] = str(error)
    report["handler_saw_the_open"] = any(missing in message for message in seen)
    print(json.dumps(report))
""")


@pytest.fixture
def unreadable_tif(tmp_path):
    """A tiled DEFLATE GeoTIFF cut in half: its metadata opens, its last tiles do not read."""
    path = tmp_path / "cut.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(
        str(path), 512, 512, 1, gdal.GDT_Float32,
        ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE"])
    dataset.SetGeoTransform([500000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    dataset.SetProjection(srs.ExportToWkt())
    dataset.GetRasterBand(1).WriteArray(
        np.random.default_rng(0).random((512, 512), dtype=np.float32))
    dataset = None
    os.truncate(path, os.path.getsize(path) // 2)
    return str(path)


@pytest.mark.parametrize("decode_threads", [None, "ALL_CPUS"])
@pytest.mark.parametrize("operation", ["algebra", "focal", "reproject"])
@pytest.mark.parametrize("install", ["SetErrorHandler", "ConfigurePythonLogging"])
def test_a_python_gdal_handler_does_not_stall_failing_runs(unreadable_tif, tmp_path, install,
                                                            operation, decode_threads):
    missing = str(tmp_path / "missing.tif")
    out = str(tmp_path / "out.tif")
    # GDAL_NUM_THREADS would have GDAL decode on threads of its own, whose
    # errors go to the process-wide handler.
    env = {k: v for k, v in os.environ.items() if k != "GDAL_NUM_THREADS"}
    if decode_threads:
        env["GDAL_NUM_THREADS"] = decode_threads
    done = subprocess.run([sys.executable, "-c", HANDLER_SCRIPT, unreadable_tif, missing, out,
                           install, operation], capture_output=True, text=True, timeout=120,
                          env=env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    for name in ("to_memory", "save_local", "iter_begin"):
        assert report[name] is not None, name
        assert report[name].startswith(f"Read failed: {unreadable_tif}"), report[name]
    assert report["output_left"] is False
    assert report["get_info"] == cannot_open_missing(missing)
    assert report["handler_saw_the_open"] is True


INTERRUPT_SCRIPT = textwrap.dedent("""
    import sys
    import gridvane
    source, out = sys.argv[1:3]
    try:
        gridvane.open(source).algebra("B1 * 2").save_local(out)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        raise
    print("finished", flush=True)
""")


def test_ctrl_c_stops_save_local_and_removes_its_output(slow_vrt, tmp_path):
    out = tmp_path / "out.tif"
    env = dict(os.environ, GDAL_CACHEMAX="8")
    process = subprocess.Popen([sys.executable, "-c", INTERRUPT_SCRIPT, slow_vrt, str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        # The output exists from the moment the run starts.
        for _ in range(6000):
            if out.exists() or process.poll() is not None:
                break
            time.sleep(0.01)
        assert out.exists(), "the run did not start"
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode != 0
    assert stdout.splitlines() == ["interrupted"]
    assert "KeyboardInterrupt" in stderr
    assert not out.exists()
