"""How a run behaves towards the interpreter: GDAL errors on the engine's
threads never reach a Python error handler (which would wait for the
interpreter lock the caller holds), and Ctrl-C stops a run. Each case runs in
a fresh interpreter with a time-out, since the fault is a hang."""
import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import cannot_open_missing, interrupted_run, mount_namespaces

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
    # Nor do the messages of a metadata read on the caller's thread.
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
    assert report["handler_saw_the_open"] is False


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

    def started(process):  # the output exists from the moment the run starts
        for _ in range(6000):
            if out.exists() or process.poll() is not None:
                break
            time.sleep(0.01)
        assert out.exists(), "the run did not start"

    returncode, stdout, stderr = interrupted_run(
        [sys.executable, "-c", INTERRUPT_SCRIPT, slow_vrt, str(out)], env, started)
    assert returncode != 0
    assert stdout.splitlines() == ["interrupted"]
    assert "KeyboardInterrupt" in stderr
    assert not out.exists()


# ---- Ctrl-C in the middle of a long kernel.
#
# The stand-in makes every block of every kernel take a fixed time more, one
# block at a time (CUDAHOST_BLOCK_DELAY_US), so a chunk's kernel work lasts
# long whatever the machine: each case's single chunk would take well over
# 30 s as one launch, while one slice of it takes about a second. SIDE x
# SIDE is 25 slices of the engines' slice size (2^20 pixels).

SIDE = 5120
WIDE = 65536  # a 512-row reprojection chunk of this width is 32 slices

SLOW_SCRIPT = textwrap.dedent("""
    import signal, sys
    # A background child starts with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import gridvane
    case, out, *sources = sys.argv[1:]
    zones = ('{"type":"Polygon","coordinates":[[[500000,5000000],[551200,5000000],'
             '[551200,4948800],[500000,4948800],[500000,5000000]]]}')
    runs = {
        "focal": lambda: gridvane.open(sources[0]).focal("mean", 2).save_local(out),
        "texture": lambda: gridvane.open(sources[0]).texture(window=5, levels=16).save_local(out),
        "zonal": lambda: gridvane.open(sources[0]).zonal_stats(zones),
        "temporal": lambda: gridvane.open_stack(sources).temporal("mean").save_local(out),
        "reproject": lambda: (gridvane.open(sources[0]).reproject("EPSG:32633", 10.0, 10.0)
                              .algebra("B1").save_local(out)),
    }
    print("started", flush=True)
    try:
        runs[case]()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        raise
    print("finished", flush=True)
""")


def write_strip_raster(path, width, height, seed):
    """A Byte GeoTIFF in UTM 33N in tiles as high as the raster, so a run
    cannot cut it into chunks (GDAL reads a single strip row by row)."""
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), width, height, 1, gdal.GDT_Byte,
                                                   ["TILED=YES", "BLOCKXSIZE=512",
                                                    f"BLOCKYSIZE={height}"])
    dataset.SetGeoTransform([500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    dataset.SetProjection(srs.ExportToWkt())
    dataset.GetRasterBand(1).WriteArray(
        np.random.default_rng(seed).integers(0, 200, (height, width), dtype=np.uint8))
    dataset = None
    return str(path)


@pytest.fixture(scope="module")
def long_kernel_sources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("long_kernels")
    square = [write_strip_raster(folder / f"scene{i}.tif", SIDE, SIDE, i) for i in range(3)]
    wide = write_strip_raster(folder / "wide.tif", WIDE, 512, 7)
    return {"focal": square[:1], "texture": square[:1], "zonal": square[:1],
            "temporal": square, "reproject": [wide]}


# Block delays that make one slice of each kernel last about a second (the
# texture kernel is that slow on the stand-in by itself).
BLOCK_DELAY_US = {"focal": 300, "texture": 0, "zonal": 300, "temporal": 300, "reproject": 300}


def slow_child(case, out, sources, script=SLOW_SCRIPT):
    # Two workers keep each child's buffers small; the stand-in's blocks still
    # run on every core.
    env = dict(os.environ, CUDAHOST_BLOCK_DELAY_US=str(BLOCK_DELAY_US[case]), OMP_NUM_THREADS="2")
    return subprocess.Popen([sys.executable, "-c", script, case, str(out), *sources],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def wait_for_line(process, expected, timeout):
    """Waits for the child's first line; a child that says nothing in time fails."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    assert ready, f"the child said nothing in {timeout} s"
    line = process.stdout.readline().strip()
    assert line == expected, f"child said {line!r}: {process.stderr.read() if process.poll() is not None else ''}"


def stop(process):
    """Kills a child that is still running."""
    if process.poll() is None:
        process.kill()
        process.communicate()


def seconds_to_interrupt(process, settle):
    """Sends the child Ctrl-C `settle` seconds after it said "started"; gives
    the seconds until it said "interrupted", then the rest of its output."""
    try:
        wait_for_line(process, "started", 60)
        time.sleep(settle)
        assert process.poll() is None, process.communicate()
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        wait_for_line(process, "interrupted", 120)
        took = time.monotonic() - sent
        stdout, stderr = process.communicate(timeout=60)
    finally:
        stop(process)
    return took, stdout, stderr


def seconds_to_exit(process):
    """The seconds from the child's "leaving" to its exit, and its stderr."""
    try:
        wait_for_line(process, "leaving", 60)
        left = time.monotonic()
        _, stderr = process.communicate(timeout=120)
        took = time.monotonic() - left
    finally:
        stop(process)
    return took, stderr


@pytest.mark.parametrize("case", ["focal", "texture", "zonal", "temporal", "reproject"])
def test_ctrl_c_in_the_middle_of_a_long_kernel_stops_the_run_within_seconds(long_kernel_sources,
                                                                             tmp_path, case):
    out = tmp_path / "out.tif"
    process = slow_child(case, out, long_kernel_sources[case])
    # After 4 s reading is done and the chunk's kernel work is under way.
    took, stdout, stderr = seconds_to_interrupt(process, 4)
    assert stdout == "", stderr
    assert "KeyboardInterrupt" in stderr
    assert process.returncode != 0
    assert took < 5, f"{case}: KeyboardInterrupt came {took:.1f} s after SIGINT"
    assert not out.exists()


STREAM_SCRIPT = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import gridvane
    case, out, source = sys.argv[1:]
    queue = gridvane.open(source).texture(window=5, levels=16).iter_begin()
    import time
    time.sleep(3)  # the producer's kernel work is under way
    print("leaving", flush=True)
""")


def test_a_texture_stream_left_unread_at_exit_ends_within_seconds(long_kernel_sources, tmp_path):
    process = slow_child("texture", tmp_path / "unused.tif", long_kernel_sources["texture"],
                         STREAM_SCRIPT)
    took, stderr = seconds_to_exit(process)
    assert process.returncode == 0, stderr
    assert took < 5, f"the process took {took:.1f} s to exit"


FULL_DISK_SCRIPT = textwrap.dedent("""
    import json, resource, signal, sys, threading
    import numpy as np
    from osgeo import gdal
    import gridvane
    source, target, file_limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if file_limit:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a signal
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
    calls = []
    gdal.SetErrorHandler(lambda klass, number, message: calls.append(threading.get_ident()))
    report = {}
    for name, build in [("focal", lambda c: c.focal("mean", 1)),
                        ("algebra", lambda c: c.algebra("B1 * 2"))]:
        try:
            build(gridvane.open(source)).save_local(target)
            report[name] = None
        except RuntimeError as error:
            report[name] = str(error)
    report["handler_calls"] = len(calls)
    print(json.dumps(report))
""")


@pytest.mark.parametrize("disk", ["dev_full", "full_file_system", "file_size_limit"])
def test_a_full_disk_fails_the_write_promptly_with_its_reason(tmp_path, disk):
    # 700 x 2100: several output block rows, compressed on the output's threads.
    source = tmp_path / "src.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(str(source), 700, 2100, 1, gdal.GDT_Float32,
                                                   ["TILED=YES"])
    dataset.SetGeoTransform([500000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0])
    dataset.GetRasterBand(1).WriteArray(
        np.random.default_rng(2).random((2100, 700), dtype=np.float32))
    dataset = None
    command = [sys.executable, "-c", FULL_DISK_SCRIPT, str(source)]
    if disk == "dev_full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full")
        target, reason = "/dev/full", "No space left on device"
        command += [target, "0"]
    elif disk == "full_file_system":
        if not mount_namespaces():
            pytest.skip("no mount namespaces for a small file system")
        mount = tmp_path / "small"
        mount.mkdir()
        target, reason = str(mount / "out.tif"), "No space left on device"
        inner = " ".join(f"'{part}'" for part in command + [target, "0"])
        command = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                   f"mount -t tmpfs -o size=256k tmpfs '{mount}' && exec {inner}"]
    else:
        target, reason = str(tmp_path / "out.tif"), "File too large"
        command += [target, str(256 * 1024)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    for name in ("focal", "algebra"):
        assert report[name] is not None, f"{name} wrote past a full disk"
        assert report[name].startswith(f"Write failed: {target}: "), report[name]
        assert reason in report[name], report[name]
    assert report["handler_calls"] == 0
    if disk == "file_size_limit":
        assert not os.path.exists(target)


def test_a_device_that_keeps_nothing_fails_the_write_without_hanging(tmp_path):
    # GDAL rereads a GeoTIFF's directory as it completes it; /dev/null gives
    # nothing back, which with compression threads left the close waiting.
    if not os.path.exists("/dev/null"):
        pytest.skip("no /dev/null")
    source = tmp_path / "src.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(str(source), 700, 2100, 1, gdal.GDT_Float32,
                                                   ["TILED=YES"])
    dataset.GetRasterBand(1).WriteArray(np.ones((2100, 700), np.float32))
    dataset = None
    script = ("import sys, gridvane\n"
              "try:\n"
              "    gridvane.open(sys.argv[1]).algebra('B1 * 2').save_local('/dev/null')\n"
              "    print('written')\n"
              "except RuntimeError as error:\n"
              "    print(error)")
    done = subprocess.run([sys.executable, "-c", script, str(source)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Write failed: /dev/null: "), done.stdout
    assert os.path.exists("/dev/null")


# ---- Ctrl-C, a dropped stream and the exit while each pixel is heavy work.
#
# No block delay here: the kernels' own cost per pixel (large windows, long
# programs) is what makes a launch long. Each source is sized so that its run
# lasts well past the signal on a fast machine; the bounds prove that the
# waits end, they do not measure them.

LONG_PROGRAM = " + ".join(["B1 * 1.5"] * 2000)

HEAVY_SCRIPT = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import gridvane
    case, out, source, program = sys.argv[1:]
    chains = {
        "focal_mean_r15": lambda: gridvane.open(source).focal("mean", 15),
        "focal_mean_r60": lambda: gridvane.open(source).focal("mean", 60),
        "focal_median_r15": lambda: gridvane.open(source).focal("median", 15),
        "texture_w41": lambda: gridvane.open(source).texture(window=41, levels=55),
        "expression": lambda: gridvane.open(source).algebra(program),
        "reproject_expression": lambda: (gridvane.open(source)
                                         .reproject("EPSG:32633", 10.0, 10.0).algebra(program)),
    }
    chain = chains[case]()
    print("started", flush=True)
    try:
        chain.save_local(out)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        raise
    print("finished", flush=True)
""")

# Width and height of each case's source: its run takes tens of seconds on 8
# cores, and every worker gets a chunk of it.
HEAVY_SIZES = {"focal_mean_r15": (3584, 3584), "focal_mean_r60": (1024, 1024),
               "focal_median_r15": (3584, 3584), "texture_w41": (1024, 2048),
               "expression": (3584, 3584), "reproject_expression": (3072, 3072)}


def write_float_raster(path, width, height, seed):
    """A Float32 GeoTIFF in UTM 33N in 256 x 256 tiles."""
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), width, height, 1, gdal.GDT_Float32,
                                                   ["TILED=YES", "BLOCKXSIZE=256",
                                                    "BLOCKYSIZE=256"])
    dataset.SetGeoTransform([500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    dataset.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(seed)
    band = dataset.GetRasterBand(1)
    for y0 in range(0, height, 512):
        rows = min(512, height - y0)
        band.WriteArray(rng.uniform(0.0, 200.0, (rows, width)).astype(np.float32), 0, y0)
    dataset = None
    return str(path)


@pytest.fixture(scope="module")
def heavy_sources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("heavy_pixels")
    return {size: write_float_raster(folder / f"{size[0]}x{size[1]}.tif", *size, seed)
            for seed, size in enumerate(sorted(set(HEAVY_SIZES.values())))}


def heavy_child(script, *args):
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("case", sorted(HEAVY_SIZES))
def test_ctrl_c_stops_a_run_of_heavy_pixels_within_seconds(heavy_sources, tmp_path, case):
    out = tmp_path / "out.tif"
    process = heavy_child(HEAVY_SCRIPT, case, out, heavy_sources[HEAVY_SIZES[case]], LONG_PROGRAM)
    took, stdout, stderr = seconds_to_interrupt(process, 3)  # the kernel work is under way
    assert stdout == "", stderr
    assert "KeyboardInterrupt" in stderr
    assert took < 5, f"{case}: KeyboardInterrupt came {took:.1f} s after SIGINT"
    assert not out.exists()


# A stream of heavy pixels that nobody reads to its end: dropped, then the
# process's CPU time shows whether its producer still computes; or left at
# exit, which must not wait for the run's remaining work.
HEAVY_STREAM_SCRIPT = textwrap.dedent("""
    import sys, time
    import gridvane
    case, source = sys.argv[1:]
    queue = gridvane.open(source).focal("mean", 25).iter_begin(1)
    time.sleep(3)  # the producer's kernel work is under way
    if case == "dropped":
        del queue
        time.sleep(3)  # the producer stops
        used = time.process_time()
        time.sleep(2)
        print(f"busy {time.process_time() - used:.2f}", flush=True)
    print("leaving", flush=True)
""")


def test_a_dropped_stream_of_heavy_pixels_stops_its_producer(heavy_sources):
    process = heavy_child(HEAVY_STREAM_SCRIPT, "dropped", heavy_sources[3584, 3584])
    try:
        stdout, stderr = process.communicate(timeout=120)
    finally:
        stop(process)
    assert process.returncode == 0, stderr
    busy = float(stdout.split()[1])
    # An idle process: the producer's workers no longer compute.
    assert busy < 0.5, f"the process used {busy:.2f} CPU seconds in 2 s after dropping the stream"


def test_an_unread_stream_of_heavy_pixels_lets_the_process_exit_within_seconds(heavy_sources):
    process = heavy_child(HEAVY_STREAM_SCRIPT, "unread", heavy_sources[3584, 3584])
    took, stderr = seconds_to_exit(process)
    assert process.returncode == 0, stderr
    assert took < 5, f"the process took {took:.1f} s to exit"


# Ctrl-C while next() waits for a heavy chunk: the stream is stopped, and what
# came before is not the whole result, so it never ends as a finished one does.
INTERRUPTED_NEXT_SCRIPT = textwrap.dedent("""
    import json, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import gridvane
    source = sys.argv[1]
    queue = gridvane.open(source).focal("mean", 25).iter_begin(1000)
    print("waiting", flush=True)
    seen = []
    try:
        while queue.next() is not None:
            seen.append("chunk")
        seen.append("end")
    except KeyboardInterrupt:
        seen.append("KeyboardInterrupt")
    for _ in range(3):
        try:
            seen.append("chunk" if queue.next() is not None else "end")
        except RuntimeError as error:
            seen.append(str(error))
    print(json.dumps(seen))
""")


def test_next_keeps_raising_after_an_interrupt(heavy_sources):
    def waiting(process):  # in next(), for the first chunk
        wait_for_line(process, "waiting", 60)
        time.sleep(2)

    returncode, stdout, stderr = interrupted_run(
        [sys.executable, "-c", INTERRUPTED_NEXT_SCRIPT, heavy_sources[3584, 3584]], None, waiting)
    assert returncode == 0, stderr
    assert json.loads(stdout) == (["KeyboardInterrupt"] +
                                  ["ChunkQueue.next: the stream was interrupted"] * 3)
