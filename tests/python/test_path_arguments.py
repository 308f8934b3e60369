"""Path arguments (open, open_stack, save_local, save_s3) reach GDAL and the S3
checks whole, as Python's own open() passes them to the system: a NUL byte
or a str that cannot be encoded is refused, never cut short."""
import os
import pathlib

import numpy as np
import pytest

import gridvane
from conftest import write_geotiff


@pytest.fixture(autouse=True)
def nowhere_store(monkeypatch):
    """An S3 store on a loopback port that takes no connection: a request that
    should never be sent fails here and goes nowhere else."""
    for name, value in {"AWS_ENDPOINT_URL": "127.0.0.1:1", "AWS_S3_ENDPOINT": "127.0.0.1:1",
                        "AWS_HTTPS": "NO", "AWS_ACCESS_KEY_ID": "testing",
                        "AWS_SECRET_ACCESS_KEY": "testing", "GDAL_HTTP_MAX_RETRY": "0"}.items():
        monkeypatch.setenv(name, value)


@pytest.fixture
def source(tmp_path):
    return write_geotiff(tmp_path / "a.tif", np.ones((1, 6, 5), np.float32))


ENTRY_POINTS = {
    "open": lambda source, path: gridvane.open(path),
    "open_stack": lambda source, path: gridvane.open_stack([source, path]),
    "save_local": lambda source, path: gridvane.open(source).algebra("B1").save_local(path),
    "save_s3": lambda source, path: gridvane.open(source).algebra("B1").save_s3(path),
}


def nul_paths(tmp_path, source):
    # Each names, up to its NUL, a file or key that exists or would be refused.
    return {
        "open": source + "\0y",
        "open_stack": source + "\0y",
        "save_local": source + "\0.new",
        "save_s3": "/vsis3/bucket/a/..\0b",
    }


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=ENTRY_POINTS.keys())
def test_a_path_with_a_nul_byte_is_refused_as_pythons_open_refuses_it(tmp_path, source, entry,
                                                                      as_bytes):
    path = nul_paths(tmp_path, source)[entry]
    before = open(source, "rb").read()
    with pytest.raises(ValueError) as python_refusal:
        open(path.encode() if as_bytes else path, "rb")
    with pytest.raises(ValueError) as raised:
        ENTRY_POINTS[entry](source, path.encode() if as_bytes else path)
    assert str(raised.value) == str(python_refusal.value) == "embedded null byte"
    assert open(source, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["a.tif"]


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=ENTRY_POINTS.keys())
def test_a_str_that_cannot_be_encoded_is_refused_saying_so(tmp_path, source, entry):
    path = str(tmp_path / "\ud800.tif")
    with pytest.raises(UnicodeEncodeError) as python_refusal:
        open(path, "rb")
    with pytest.raises(UnicodeEncodeError) as raised:
        ENTRY_POINTS[entry](source, path)
    assert str(raised.value) == str(python_refusal.value)
    assert "surrogates not allowed" in str(raised.value)


def test_every_form_of_a_path_names_the_file_pythons_open_names(tmp_path, source):
    # A name that is not UTF-8, as os.listdir gives it back: a str with
    # escaped bytes.
    raw = os.path.join(os.fsencode(tmp_path), b"\xff-scene.tif")
    os.rename(source, raw)
    forms = (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw)))
    for form in forms:
        with open(form, "rb"):
            pass
    for form in forms + (bytearray(raw),):  # bytearray, as the module always took
        assert gridvane.open(form).get_info()["width"] == 5, form
        assert gridvane.open_stack([form]) is not None
    out = tmp_path / "out-\udcff.tif"
    gridvane.open(raw).algebra("B1 * 3").save_local(out)
    assert os.path.exists(os.fsencode(out))


def test_a_message_naming_a_path_that_is_not_utf8_shows_its_bytes(tmp_path):
    missing = os.path.join(os.fsencode(tmp_path), b"\xff-missing.tif")
    with pytest.raises(RuntimeError) as raised:
        gridvane.open(missing).get_info()
    assert str(raised.value) == (f"Cannot open: {tmp_path}/\\xff-missing.tif: "
                                 "No such file or directory")
