"""Runs in a child made by multiprocessing after its parent has run chains: a
forked child has none of its parent's threads (the CUDA runtime's, OpenMP's,
GDAL's compression threads), so its runs end at once with a message that says
why; a spawned child starts afresh and runs them."""
import json
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal

from conftest import read_bands, write_geotiff

# The child's operation runs under multiprocessing; the parent kills a child
# still running after 30 s, and prints one JSON line: what the child reported.
CHILD_SCRIPT = r"""
import json, multiprocessing, sys
import numpy as np
import gridvane

def operate(operation, source, out):
    # What the operation makes goes to `out`: a GeoTIFF, or the values as a .npy.
    chain = gridvane.open(source).algebra("B1 + B2")
    if operation == "save_local":
        chain.save_local(out)
        return
    if operation == "to_memory":
        values = chain.to_memory().data()
    elif operation == "iter_begin":
        values = np.zeros((chain.get_info()["height"], chain.get_info()["width"]), np.float32)
        queue = chain.iter_begin(2)
        while (chunk := queue.next()) is not None:
            rows = np.asarray(chunk["data"])
            values[chunk["y_offset"]:chunk["y_offset"] + rows.shape[0]] = rows
    elif operation == "zonal_stats":
        zone = {"type": "Polygon", "coordinates": [[[500000, 4100000], [500600, 4100000],
                [500600, 4099400], [500000, 4099400], [500000, 4100000]]]}
        values = np.array([z.to_dict()["count"] for z in
                           gridvane.open(source).zonal_stats(json.dumps(zone))])
    elif operation == "temporal":
        stack = gridvane.open_stack([source, source]).algebra("B1 + B2")
        values = stack.temporal("mean").to_memory().data()
    else:
        raise ValueError(operation)
    with open(out, "wb") as file:
        np.save(file, values)

def child(operation, source, out, answers):
    try:
        operate(operation, source, out)
        answers.put({"done": True})
    except Exception as error:
        answers.put({"error": type(error).__name__, "message": str(error)})

if __name__ == "__main__":
    method, operation, source, parent_out, out = sys.argv[1:]
    chain = gridvane.open(source).algebra("B1 + B2")
    chain.save_local(parent_out)
    chain.to_memory()
    context = multiprocessing.get_context(method)
    answers = context.Queue()
    process = context.Process(target=child, args=(operation, source, out, answers))
    process.start()
    process.join(30)
    if process.is_alive():
        process.kill()
        process.join()
        print(json.dumps({"hung": True}))
    else:
        print(json.dumps(answers.get(timeout=10)))
"""

OPERATIONS = ["save_local", "to_memory", "iter_begin", "zonal_stats", "temporal"]


def run_child(tmp_path, source, method, operation, out):
    script = tmp_path / "fork_child.py"
    script.write_text(CHILD_SCRIPT)
    done = subprocess.run([sys.executable, str(script), method, operation, source,
                           str(tmp_path / "parent.tif"), str(out)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def several_tiles(tmp_path_factory):
    """A source whose output spans several 512 x 512 tiles: the parent's save_local
    compresses them on GDAL's threads, and so would a forked child's."""
    values = np.random.default_rng(3).uniform(1.0, 100.0, size=(2, 1100, 1300))
    return write_geotiff(tmp_path_factory.mktemp("fork") / "source.tif",
                         values.astype(np.float32), block=64)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_forked_child_fails_at_once_saying_why(several_tiles, tmp_path, operation):
    source = several_tiles
    out = tmp_path / "child.tif"
    out.write_bytes(b"the user's file")
    answer = run_child(tmp_path, source, "fork", operation, out)
    assert not answer.get("hung"), f"{operation} in a forked child never ended"
    assert answer.get("error") == "RuntimeError", answer
    assert answer["message"] == (
        "Cannot run in this process: it was forked after the CUDA runtime or GDAL's threads had "
        "started, and a forked process has none of their threads; the spawn start method of "
        "multiprocessing (multiprocessing.get_context(\"spawn\")) works.")
    assert out.read_bytes() == b"the user's file"


@pytest.mark.parametrize("operation", ["save_local", "to_memory", "iter_begin"])
def test_a_spawned_child_runs_after_its_parent_ran(several_tiles, tmp_path, operation):
    out = tmp_path / "child.out"
    answer = run_child(tmp_path, several_tiles, "spawn", operation, out)
    assert answer == {"done": True}
    bands = read_bands(several_tiles)
    got = gdal.Open(str(out)).ReadAsArray() if operation == "save_local" else np.load(out)
    np.testing.assert_allclose(got, bands[0] + bands[1], rtol=1e-6)


# The parent opens a stream and takes its first chunk, a forked child reads
# on from the copy it inherited, then the parent reads the rest into `out`.
STREAM_SCRIPT = r"""
import json, multiprocessing, sys
import numpy as np
import gridvane

def read_on(answers):
    try:
        while queue.next() is not None:
            pass
        answers.put({"done": True})
    except Exception as error:
        answers.put({"error": type(error).__name__, "message": str(error)})

if __name__ == "__main__":
    source, out = sys.argv[1:]
    chain = gridvane.open(source).algebra("B1 + B2")
    info = chain.get_info()
    values = np.zeros((info["height"], info["width"]), np.float32)
    def take(chunk):
        rows = np.asarray(chunk["data"])
        values[chunk["y_offset"]:chunk["y_offset"] + rows.shape[0]] = rows
    queue = chain.iter_begin(1)
    take(queue.next())
    context = multiprocessing.get_context("fork")
    answers = context.Queue()
    process = context.Process(target=read_on, args=(answers,))
    process.start()
    process.join(30)
    if process.is_alive():
        process.kill()
        process.join()
        answer = {"hung": True}
    else:
        answer = answers.get(timeout=10)
    while (chunk := queue.next()) is not None:
        take(chunk)
    np.save(out, values)
    print(json.dumps(answer))
"""


def test_a_stream_of_the_parent_read_in_a_forked_child_ends_at_once(several_tiles, tmp_path):
    script = tmp_path / "stream_child.py"
    script.write_text(STREAM_SCRIPT)
    out = tmp_path / "parent.npy"
    done = subprocess.run([sys.executable, str(script), several_tiles, str(out)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    assert answer == {
        "error": "RuntimeError",
        "message": "Cannot read this stream in this process: it was forked after the stream's run "
                   "started, and the run stayed in the process it was forked from; the spawn "
                   "start method of multiprocessing (multiprocessing.get_context(\"spawn\")) "
                   "works."}
    bands = read_bands(several_tiles)
    np.testing.assert_allclose(np.load(out), bands[0] + bands[1], rtol=1e-6)
