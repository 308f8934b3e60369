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

from conftest import read_bands

# The child's operation runs under multiprocessing; the parent kills a child
# still running after 30 s, and prints one JSON line: what the child reported.
CHILD_SCRIPT = r"""
import json, multiprocessing, sys
import numpy as np
import gridvane

def operate(operation, source, out):
    chain = gridvane.open(source).algebra("B1 + B2")
    if operation == "save_local":
        chain.save_local(out)
        return None
    if operation == "to_memory":
        return chain.to_memory().data().tolist()
    if operation == "iter_begin":
        queue = chain.iter_begin(2)
        rows = {}
        while (chunk := queue.next()) is not None:
            rows[chunk["y_offset"]] = np.asarray(chunk["data"]).tolist()
        return [row for y in sorted(rows) for row in rows[y]]
    if operation == "zonal_stats":
        zone = {"type": "Polygon", "coordinates": [[[500000, 4100000], [500600, 4100000],
                [500600, 4099400], [500000, 4099400], [500000, 4100000]]]}
        return [z.to_dict()["count"] for z in gridvane.open(source).zonal_stats(json.dumps(zone))]
    if operation == "temporal":
        stack = gridvane.open_stack([source, source]).algebra("B1 + B2")
        return stack.temporal("mean").to_memory().data().tolist()
    raise ValueError(operation)

def child(operation, source, out, answers):
    try:
        answers.put({"result": operate(operation, source, out)})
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


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_forked_child_fails_at_once_saying_why(make_geotiff, tmp_path, operation):
    source = make_geotiff(count=2, width=40, height=30)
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
def test_a_spawned_child_runs_after_its_parent_ran(make_geotiff, tmp_path, operation):
    source = make_geotiff(count=2, width=40, height=30)
    out = tmp_path / "child.tif"
    answer = run_child(tmp_path, source, "spawn", operation, out)
    assert "error" not in answer and not answer.get("hung"), answer
    bands = read_bands(source)
    expected = bands[0] + bands[1]
    got = gdal.Open(str(out)).ReadAsArray() if operation == "save_local" else answer["result"]
    np.testing.assert_allclose(np.asarray(got, dtype=np.float32), expected, rtol=1e-6)
