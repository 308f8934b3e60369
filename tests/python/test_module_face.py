"""The module's surface: import, classes, docstrings, signatures, properties."""
import importlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import gridvane

CLASSES = ["Chain", "StackChain", "RasterResult", "ZoneResult", "ChunkQueue"]


def doc_parts(function):
    """(signature line, docstring or None) of a pybind11 function."""
    signature, _, rest = function.__doc__.partition("\n")
    rest = rest.strip("\n")
    return signature, (rest or None)


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for index, char in enumerate(text):
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:index].strip())
            start = index + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def arguments_of(function):
    """[(name, default text or None)] from the signature line, `self` left out."""
    signature, _ = doc_parts(function)
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    result = []
    for item in split_top_level(inside):
        name = item.split(":", 1)[0].strip()
        default = item.split(" = ", 1)[1] if " = " in item else None
        if name != "self":
            result.append((name, default))
    return result


BUILT = f"{sys.version_info.major}.{sys.version_info.minor}"
NEXT = f"{sys.version_info.major}.{sys.version_info.minor + 1}"
# (interpreter version string, accepted)
VERSION_CASES = [
    (f"{BUILT}.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", True),
    (BUILT, True),
    (BUILT + "+", True),
    (BUILT + "0.1", False),
    (f"{sys.version_info.major}.1", False),
    (NEXT + ".2", False),
    (f"2.{sys.version_info.minor}.0", False),
]

VERSION_HARNESS = r"""
#include <Python.h>
#include <cstdio>
static const char* running = "";
static const char* fake_version() { return running; }
#define Py_GetVersion fake_version
#include <pybind11/detail/common.h>
// The check that pybind11's PyInit_ runs before the module is defined.
static PyObject* import_check() {
  PYBIND11_CHECK_PYTHON_VERSION
  Py_RETURN_NONE;
}
int main(int argc, char** argv) {
  Py_Initialize();
  for (int i = 1; i < argc; ++i) {
    running = argv[i];
    PyObject* accepted = import_check();
    if (accepted) {
      std::printf("\n");
      continue;
    }
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    std::printf("%s: %s\n", reinterpret_cast<PyTypeObject*>(type)->tp_name,
                PyUnicode_AsUTF8(PyObject_Str(value)));
  }
}
"""


def test_the_import_accepts_only_the_built_minor_version(tmp_path):
    if shutil.which("g++") is None:
        pytest.fail("g++ is needed to exercise the import's version check")
    import pybind11
    harness = tmp_path / "harness.cpp"
    harness.write_text(VERSION_HARNESS)
    binary = tmp_path / "harness"
    libdir = sysconfig.get_config_var("LIBDIR")
    subprocess.run(["g++", "-std=c++17", "-I", sysconfig.get_paths()["include"],
                    "-I", pybind11.get_include(), str(harness), "-o", str(binary),
                    "-L", libdir, f"-Wl,-rpath,{libdir}", f"-lpython{BUILT}"], check=True)
    lines = subprocess.run([str(binary)] + [running for running, _ in VERSION_CASES],
                           check=True, capture_output=True, text=True).stdout.split("\n")
    for (running, accepted), message in zip(VERSION_CASES, lines):
        if accepted:
            assert message == "", running
        else:
            assert message == (
                f"ImportError: Python version mismatch: module was compiled for Python {BUILT}, "
                f"but the interpreter version is incompatible: {running}."), running


def test_import_in_a_fresh_interpreter_makes_no_gpu_call():
    # No device exists here: the import must still succeed.
    completed = subprocess.run([sys.executable, "-c", "import gridvane; print(gridvane.__name__)"],
                               capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == "gridvane"


def test_module_has_no_docstring():
    assert gridvane.__doc__ is None


def test_reimport_and_reload_give_the_same_module_object():
    first = gridvane
    del sys.modules["gridvane"]
    again = importlib.import_module("gridvane")
    assert again is first
    assert importlib.reload(again) is first
    assert again.Chain is first.Chain


def test_module_exposes_its_surface():
    public = sorted(name for name in dir(gridvane) if not name.startswith("_"))
    assert public == sorted(["open", "open_stack"] + CLASSES)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_live_in_gridvane_and_have_no_constructor(name):
    cls = getattr(gridvane, name)
    assert cls.__module__ == "gridvane"
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("function, docstring", [
    (gridvane.open, "Open a GeoTIFF and return a lazy Chain."),
    (gridvane.open_stack, "Open multiple co-registered GeoTIFFs as a StackChain."),
    (gridvane.Chain.algebra, None),
    (gridvane.Chain.clip, None),
    (gridvane.Chain.get_info, None),
    (gridvane.Chain.reproject, None),
    (gridvane.Chain.focal,
     "Focal (neighborhood) statistics. stat: mean/sum/min/max/std/variance/median/range."),
    (gridvane.Chain.terrain,
     "Terrain analysis. metrics: slope/aspect/hillshade/tri/tpi/roughness/prof_curv/plan_curv."),
    (gridvane.Chain.texture,
     "GLCM texture features. Returns 18-band raster with Haralick features."),
    (gridvane.Chain.zonal_stats,
     "Compute zonal statistics. Returns list of dicts with zone stats."),
    (gridvane.Chain.save_local, None),
    (gridvane.Chain.save_s3, None),
    (gridvane.Chain.to_memory, None),
    (gridvane.Chain.iter_begin, None),
    (gridvane.StackChain.algebra, None),
    (gridvane.StackChain.reproject, None),
    (gridvane.StackChain.temporal,
     "Reduce the scene stack to a single output via a temporal operation.\n"
     "op: diff, ratio, anomaly_mean, trend, mean, std, min, max"),
    (gridvane.RasterResult.data, None),
    (gridvane.ZoneResult.to_dict, None),
    (gridvane.ChunkQueue.next,
     "Return the next chunk dict {y_offset, width, height, data} or None at EOF."),
])
def test_docstrings_are_exact(function, docstring):
    assert doc_parts(function)[1] == docstring


@pytest.mark.parametrize("function, arguments", [
    (gridvane.open, [("path", None)]),
    (gridvane.open_stack, [("files", None)]),
    (gridvane.Chain.algebra, [("expression", None)]),
    (gridvane.Chain.clip, [("geojson", None)]),
    (gridvane.Chain.get_info, []),
    (gridvane.Chain.reproject, [
        ("target_crs", None), ("res_x", "0.0"), ("res_y", "0.0"), ("resampling", "'bilinear'"),
        ("nodata", "-9999.0"), ("te_xmin", "0.0"), ("te_ymin", "0.0"), ("te_xmax", "0.0"),
        ("te_ymax", "0.0")]),
    (gridvane.Chain.focal, [("stat", "'mean'"), ("radius", "1"), ("shape", "'square'"),
                            ("clamp_border", "True")]),
    (gridvane.Chain.terrain, [("metrics", "[]"), ("unit", "'degrees'"),
                              ("sun_azimuth", "315.0"), ("sun_altitude", "45.0"),
                              ("method", "'horn'")]),
    (gridvane.Chain.texture, [("features", "[]"), ("window", "11"), ("levels", "32"),
                              ("direction_mode", "'average'"), ("log_scale", "False"),
                              ("val_min", "0.0"), ("val_max", "0.0")]),
    (gridvane.Chain.zonal_stats, [("geojson", None), ("stats", "[]"), ("band", "1"),
                                  ("verbose", "False")]),
    (gridvane.Chain.save_local, [("path", None), ("verbose", "False")]),
    (gridvane.Chain.save_s3, [("s3_path", None), ("verbose", "False")]),
    (gridvane.Chain.to_memory, [("verbose", "False")]),
    (gridvane.Chain.iter_begin, [("buf_chunks", "4")]),
    (gridvane.StackChain.algebra, [("expression", None)]),
    (gridvane.StackChain.reproject, [("target_crs", None), ("res_x", "0.0"), ("res_y", "0.0"),
                                     ("resampling", "'bilinear'"), ("nodata", "-9999.0")]),
    (gridvane.StackChain.temporal, [("op", None), ("t0", "0"), ("t1", "-1"),
                                    ("baseline", "'mean'"), ("time_values", "[]")]),
    (gridvane.RasterResult.data, []),
    (gridvane.ZoneResult.to_dict, []),
    (gridvane.ChunkQueue.next, []),
])
def test_signatures_name_the_arguments_and_defaults(function, arguments):
    assert arguments_of(function) == arguments


@pytest.mark.parametrize("function, result", [
    (gridvane.open, "Chain"),
    (gridvane.open_stack, "StackChain"),
    (gridvane.Chain.algebra, "gridvane.Chain"),
    (gridvane.StackChain.temporal, "gridvane.Chain"),
    (gridvane.StackChain.reproject, "gridvane.StackChain"),
    # Chain's methods are registered before the result classes exist.
    (gridvane.Chain.to_memory, "RasterResult"),
    (gridvane.Chain.iter_begin, "ChunkQueue"),
])
def test_signatures_name_classes_as_registered_at_that_point(function, result):
    assert doc_parts(function)[0].endswith(") -> " + result)


@pytest.mark.parametrize("cls, names", [
    (gridvane.RasterResult, ["width", "height", "proj"]),
    (gridvane.ZoneResult, ["zone_id", "mean", "min", "max", "std_dev", "count", "sum"]),
])
def test_properties_are_read_only(cls, names):
    for name in names:
        attribute = cls.__dict__[name]
        assert isinstance(attribute, property), name
        assert attribute.fset is None, name
    assert "info" not in cls.__dict__ and "geotransform" not in cls.__dict__
