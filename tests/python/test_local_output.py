"""save_local over an existing file: the file it replaces is never lost, half
overwritten or left with stale sidecars, whatever the name, the folder or the
disk allow; a failed run removes only what it created."""
import contextlib
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal

import gridvane
from conftest import mount_namespaces, read_bands, write_geotiff

gdal.UseExceptions()

EARLIER = b"earlier result"


def cut_source(tmp_path):
    """A tiled DEFLATE GeoTIFF cut in half: it opens, its last tiles do not read."""
    path = tmp_path / "cut.tif"
    values = np.random.default_rng(0).random((1, 600, 600), dtype=np.float32)
    write_geotiff(path, values, tiled=True, block=64, compress="DEFLATE")
    os.truncate(path, os.path.getsize(path) // 2)
    return str(path)


def whole_source(tmp_path):
    return write_geotiff(tmp_path / "whole.tif",
                         np.random.default_rng(1).uniform(1, 9, (1, 40, 30)).astype(np.float32))


def run_over(tmp_path, out, outcome):
    """Runs B1 + 1 into `out`: from a whole source, or from a cut one, which fails."""
    if outcome == "fails":
        with pytest.raises(RuntimeError, match="^Read failed: "):
            gridvane.open(cut_source(tmp_path)).algebra("B1 + 1").save_local(str(out))
    else:
        source = whole_source(tmp_path)
        gridvane.open(source).algebra("B1 + 1").save_local(str(out))
        np.testing.assert_array_equal(gdal.Open(str(out)).ReadAsArray(), read_bands(source)[0] + 1)


LONG_NAMES = {
    "ascii_245": "n" * 241 + ".tif",
    "ascii_255": "n" * 251 + ".tif",
    "two_byte_characters_254": "\u00e9" * 125 + ".tif",
}


@pytest.mark.parametrize("outcome", ["fails", "succeeds"])
@pytest.mark.parametrize("name", LONG_NAMES.values(), ids=LONG_NAMES.keys())
def test_a_file_whose_name_leaves_no_room_for_a_longer_one_is_replaced_safely(tmp_path, name,
                                                                              outcome):
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / name
    out.write_bytes(EARLIER)
    run_over(tmp_path, out, outcome)
    if outcome == "fails":
        assert out.read_bytes() == EARLIER
    assert os.listdir(folder) == [name]


@contextlib.contextmanager
def closed_to_new_files(*paths):
    """While it lasts, no file can be added to or removed from the folders
    among `paths`, and the files among them take no writes; for root too
    (the immutable attribute), where a mode alone would not stop it."""
    if os.geteuid() != 0:
        modes = {p: os.stat(p).st_mode for p in paths}
        for p in paths:
            os.chmod(p, 0o555 if os.path.isdir(p) else 0o444)
        try:
            yield
        finally:
            for p, mode in modes.items():
                os.chmod(p, mode)
        return
    done = subprocess.run(["chattr", "+i", *map(str, paths)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"no immutable attribute here: {done.stderr.strip()}")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", *map(str, paths)], check=True)


REFUSED = ("Permission denied", "Operation not permitted")


@pytest.mark.parametrize("outcome", ["fails", "succeeds"])
def test_a_writable_file_in_a_folder_closed_to_new_files_is_replaced_only_when_complete(
        tmp_path, monkeypatch, outcome):
    private = tmp_path / "private"
    private.mkdir()
    monkeypatch.setenv("TMPDIR", str(private))
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / "existing.tif"
    out.write_bytes(EARLIER)
    os.chmod(out, 0o640)
    before = os.stat(out)
    with closed_to_new_files(folder):
        run_over(tmp_path, out, outcome)
    if outcome == "fails":
        assert out.read_bytes() == EARLIER
    after = os.stat(out)
    # The result went into the file itself: its inode, mode and links stay.
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert os.listdir(folder) == ["existing.tif"]
    assert os.listdir(private) == []


@pytest.mark.parametrize("closed", ["file_too", "sidecar_would_stay"])
def test_a_file_that_cannot_be_replaced_safely_is_refused_before_anything_runs(tmp_path,
                                                                                closed):
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / "existing.tif"
    write_geotiff(out, np.ones((1, 8, 8), np.float32))
    earlier = out.read_bytes()
    closed_paths = [folder]
    if closed == "file_too":
        closed_paths.append(out)
        expected = f"Cannot create output: {out}: "
    else:
        subprocess.run(["gdaladdo", "-q", "-ro", str(out), "2"], check=True)
        expected = f"Cannot create output: {out}: its sidecar {out}.ovr could not be removed: "
    listing = sorted(os.listdir(folder))
    with closed_to_new_files(*closed_paths):
        with pytest.raises(RuntimeError) as raised:
            gridvane.open(whole_source(tmp_path)).algebra("B1").save_local(str(out))
    message = str(raised.value)
    assert message.startswith(expected) and message[len(expected):] in REFUSED, message
    assert out.read_bytes() == earlier
    assert sorted(os.listdir(folder)) == listing


def add_overview(path):
    subprocess.run(["gdaladdo", "-q", "-ro", str(path), "2", "4"], check=True)


def add_statistics(path):
    dataset = gdal.Open(str(path))  # read-only: GDAL keeps them in .aux.xml
    dataset.GetRasterBand(1).ComputeStatistics(False)
    dataset = None


def add_mask(path):
    dataset = gdal.Open(str(path))  # read-only: GDAL makes an external .msk
    dataset.CreateMaskBand(gdal.GMF_PER_DATASET)
    dataset.GetRasterBand(1).GetMaskBand().Fill(0)
    dataset = None


SIDECARS = {
    "overview": [add_overview],
    "statistics": [add_statistics],
    "mask": [add_mask],
    "all": [add_overview, add_statistics, add_mask],
}


def earlier_output_with(folder, additions):
    """An earlier result (a GeoTIFF of zeros) at folder/out.tif with the given
    sidecars, and an unrelated file beside it."""
    folder.mkdir()
    out = folder / "out.tif"
    write_geotiff(out, np.zeros((1, 40, 30), np.float32))
    for add in additions:
        add(out)
    (folder / "out.txt").write_text("notes that belong to no raster")
    assert len(gdal.Open(str(out)).GetFileList()) == 1 + len(additions)
    return out


@pytest.mark.parametrize("outcome", ["fails", "succeeds"])
@pytest.mark.parametrize("additions", SIDECARS.values(), ids=SIDECARS.keys())
def test_the_replaced_files_sidecars_go_with_it_as_with_gdals_own_create(tmp_path, additions,
                                                                         outcome):
    # GDAL's own Create over an equal file is the reference.
    twin = earlier_output_with(tmp_path / "twin", additions)
    gdal.GetDriverByName("GTiff").Create(str(twin), 30, 40, 1, gdal.GDT_Float32)
    kept_by_gdal = sorted(os.listdir(tmp_path / "twin"))
    assert kept_by_gdal == ["out.tif", "out.txt"]

    out = earlier_output_with(tmp_path / "out", additions)
    listing = sorted(os.listdir(tmp_path / "out"))
    run_over(tmp_path, out, outcome)
    if outcome == "fails":  # the earlier file keeps everything that goes with it
        assert sorted(os.listdir(tmp_path / "out")) == listing
        assert not gdal.Open(str(out)).ReadAsArray().any()
        return
    assert sorted(os.listdir(tmp_path / "out")) == kept_by_gdal
    dataset = gdal.Open(str(out))
    assert dataset.GetFileList() == [str(out)]
    band = dataset.GetRasterBand(1)
    assert band.GetOverviewCount() == 0
    assert band.GetMetadata() == {}
    assert band.GetMaskFlags() == gdal.GMF_ALL_VALID


@pytest.mark.parametrize("outcome", ["fails", "succeeds"])
def test_a_new_file_made_through_a_dangling_link_is_the_only_thing_removed(tmp_path, outcome):
    link = tmp_path / "link.tif"
    link.symlink_to("target.tif")
    run_over(tmp_path, link, outcome)
    assert link.is_symlink() and os.readlink(link) == "target.tif"
    assert (tmp_path / "target.tif").exists() == (outcome == "succeeds")


SMALL_DISK_SCRIPT = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    from osgeo import gdal
    import gridvane
    source, out = sys.argv[1:3]
    with open(out, "wb") as handle:
        handle.write(b"earlier result")
    report = {"error": None}
    try:
        gridvane.open(source).algebra("B1 * 2").save_local(out)
        expected = gdal.Open(source).ReadAsArray() * 2
        report["written"] = bool(np.array_equal(gdal.Open(out).ReadAsArray(), expected))
    except RuntimeError as error:
        report["error"] = str(error)
        report["kept"] = open(out, "rb").read() == b"earlier result"
    report["listing"] = sorted(os.listdir(os.path.dirname(out)))
    print(json.dumps(report))
""")

SMALL_DISKS = {
    # The hidden sibling fills the disk.
    "full": "size=256k",
    # No file can be added: the result is made elsewhere, and the disk has
    # no room to take it in.
    "no_inodes_and_full": "size=256k,nr_inodes=2",
    "no_inodes_with_room": "size=64m,nr_inodes=2",
}


@pytest.mark.parametrize("options", SMALL_DISKS.values(), ids=SMALL_DISKS.keys())
def test_a_small_disk_keeps_the_replaced_file_and_the_message_names_it(tmp_path, options):
    if not mount_namespaces():
        pytest.skip("no mount namespaces for a small file system")
    # Random values leave DEFLATE little to gain: megabytes of output.
    source = write_geotiff(tmp_path / "src.tif",
                           np.random.default_rng(2).random((1, 2100, 700), dtype=np.float32),
                           tiled=True, block=256)
    mount = tmp_path / "small"
    mount.mkdir()
    private = tmp_path / "private"
    private.mkdir()
    out = mount / "out.tif"
    inner = " ".join(f"'{part}'" for part in [sys.executable, "-c", SMALL_DISK_SCRIPT, source,
                                              str(out)])
    env = dict(os.environ, TMPDIR=str(private))
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                           f"mount -t tmpfs -o {options} tmpfs '{mount}' && exec {inner}"],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["listing"] == ["out.tif"]
    assert os.listdir(private) == []
    if options.startswith("size=64m"):
        assert report["error"] is None and report["written"] is True
        return
    assert report["error"].startswith(f"Write failed: {out}: "), report["error"]
    assert "No space left on device" in report["error"]
    assert report["kept"] is True
