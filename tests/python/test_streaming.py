"""iter_begin / ChunkQueue.next: every row once, chunk arrays that own their
pixels, the end of the stream, and failed runs."""
import re
import subprocess
import sys

import numpy as np
import pytest

import gridvane
from conftest import cannot_open_missing, geojson_refusal_pattern, read_bands

NO_OPS_MESSAGE = ("Chain must contain at least one algebra(), focal(), terrain(), texture(), "
                  "or zonal_stats() operation.")


def drain(queue, limit=100000):
    chunks = []
    for _ in range(limit):
        chunk = queue.next()
        if chunk is None:
            return chunks
        chunks.append(chunk)
    pytest.fail("stream did not end")


@pytest.mark.parametrize("buf_chunks", [None, 1, 2, 1000])
@pytest.mark.parametrize("options", [dict(), dict(tiled=True, height=150, width=40)],
                         ids=["striped", "tiled"])
def test_chunks_cover_every_row_exactly_once(make_geotiff, buf_chunks, options):
    path = make_geotiff(**options)
    bands = read_bands(path)
    expected = bands[0] * np.float32(3) - bands[1]
    chain = gridvane.open(path).algebra("B1 * 3 - B2")
    queue = chain.iter_begin() if buf_chunks is None else chain.iter_begin(buf_chunks)
    assert isinstance(queue, gridvane.ChunkQueue)
    chunks = drain(queue)
    height, width = expected.shape
    covered = np.zeros(height, int)
    assembled = np.full(expected.shape, np.nan, np.float32)
    for chunk in chunks:
        assert list(chunk) == ["y_offset", "width", "height", "data"]
        y, rows, data = chunk["y_offset"], chunk["height"], chunk["data"]
        assert chunk["width"] == width
        assert data.dtype == np.float32 and data.shape == (rows, width)
        assert data.flags.c_contiguous
        assert type(data.base).__name__ == "PyCapsule"
        covered[y:y + rows] += 1
        assembled[y:y + rows] = data
    assert np.all(covered == 1)
    np.testing.assert_allclose(assembled, expected, rtol=2e-6, atol=2e-6)
    assert queue.next() is None
    assert queue.next() is None


def test_a_stream_of_several_chunks_from_a_striped_source(make_geotiff):
    path = make_geotiff(height=200, block=8)
    chunks = drain(gridvane.open(path).algebra("B1").iter_begin(2))
    assert len(chunks) > 1
    assert sum(chunk["height"] for chunk in chunks) == 200


def test_chunk_arrays_are_writable_and_outlive_their_queue(source_tif):
    expected = read_bands(source_tif)[0]
    queue = gridvane.open(source_tif).algebra("B1").iter_begin()
    chunk = queue.next()
    data = chunk["data"]
    rest = drain(queue)
    del queue, chunk, rest
    y = None
    rows = data.shape[0]
    # Find the rows of this chunk by content, then scribble on it.
    for start in range(expected.shape[0] - rows + 1):
        if np.allclose(expected[start:start + rows], data):
            y = start
            break
    assert y is not None
    data[:] = 7.0
    assert np.all(data == 7.0)
    view = data[1:]
    del data
    assert np.all(view == 7.0)


def test_a_capsule_reference_keeps_the_pixels(source_tif):
    queue = gridvane.open(source_tif).algebra("B2").iter_begin()
    chunk = queue.next()
    owner = chunk["data"].base
    assert sys.getrefcount(owner) >= 2
    data = chunk["data"]
    del chunk
    assert data.sum() > 0
    drain(queue)


@pytest.mark.parametrize("build, message", [
    (lambda path: gridvane.open(path + ".missing").algebra("B1"),
     lambda path: re.escape(cannot_open_missing(path + ".missing"))),
    (lambda path: gridvane.open(path).algebra("B1").clip("{broken"),
     lambda path: geojson_refusal_pattern("Invalid GeoJSON for clip operation", "{broken")),
    (lambda path: gridvane.open(path).reproject("EPSG:4326"),
     lambda path: re.escape(NO_OPS_MESSAGE)),
], ids=["missing-source", "bad-clip", "nothing-to-run"])
def test_a_failed_stream_raises_its_error_once_then_ends(source_tif, build, message):
    queue = build(source_tif).iter_begin()
    with pytest.raises(RuntimeError, match="^" + message(source_tif) + "$"):
        queue.next()
    assert queue.next() is None
    assert queue.next() is None


@pytest.mark.parametrize("buf_chunks", [0, -1, -(2 ** 31)])
def test_iter_begin_refuses_a_capacity_below_one(source_tif, buf_chunks):
    chain = gridvane.open(source_tif).algebra("B1")
    with pytest.raises(RuntimeError,
                       match="^iter_begin: buf_chunks must be at least 1: " + str(buf_chunks) + "$"):
        chain.iter_begin(buf_chunks)


def test_iter_begin_refuses_non_integers(source_tif):
    chain = gridvane.open(source_tif).algebra("B1")
    with pytest.raises(TypeError):
        chain.iter_begin(2.0)
    with pytest.raises(TypeError):
        chain.iter_begin(2 ** 40)


def test_an_abandoned_stream_does_not_block_later_runs(make_geotiff):
    path = make_geotiff(height=300, block=8)
    chain = gridvane.open(path).algebra("B1 + 1")
    abandoned = chain.iter_begin(1)
    assert abandoned.next() is not None
    del abandoned
    expected = read_bands(path)[0] + np.float32(1)
    np.testing.assert_allclose(chain.to_memory().data(), expected, rtol=2e-6)


def test_interpreter_exit_stops_a_producer_still_running(make_geotiff):
    # The producer waits for room that never comes; exiting must cancel and
    # join it rather than hang or crash.
    path = make_geotiff(height=600, block=8)
    script = (
        "import gridvane\n"
        f"queue = gridvane.open({path!r}).algebra('B1').iter_begin(1)\n"
        "assert queue.next() is not None\n"
        "print('exiting')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"
