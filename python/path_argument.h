#pragma once
// The path arguments of the module (open, open_stack, save_local, save_s3):
// a str, bytes, bytearray or os.PathLike, made into the bytes that GDAL and
// the S3 checks see as Python's own open() does (os.fsencode). A path
// holding a NUL byte raises ValueError("embedded null byte"), since native
// code would cut it there; a str that cannot be encoded raises Python's
// UnicodeEncodeError, which names the character. Anything else is left to
// pybind11's TypeError.
#include <pybind11/pybind11.h>

#include <string>

struct PathArgument {
  std::string text;
};

namespace pybind11::detail {

template <>
struct type_caster<PathArgument> {
  PYBIND11_TYPE_CASTER(PathArgument, const_name("str"));

  bool load(handle source, bool) {
    PyObject* raw = source.ptr();
    if (PyByteArray_Check(raw)) {
      value.text.assign(PyByteArray_AS_STRING(raw), size_t(PyByteArray_GET_SIZE(raw)));
      return check_nul();
    }
    if (!PyUnicode_Check(raw) && !PyBytes_Check(raw) && !PyObject_HasAttrString(raw, "__fspath__"))
      return false;
    PyObject* encoded = nullptr;
    // Raises ValueError for a NUL and UnicodeEncodeError for a str that
    // cannot be encoded; both leave the call with the Python error set.
    if (!PyUnicode_FSConverter(raw, &encoded)) throw error_already_set();
    const object owner = reinterpret_steal<object>(encoded);
    value.text.assign(PyBytes_AS_STRING(encoded), size_t(PyBytes_GET_SIZE(encoded)));
    return true;
  }

  static handle cast(const PathArgument& path, return_value_policy, handle) {
    return PyUnicode_DecodeFSDefaultAndSize(path.text.data(), Py_ssize_t(path.text.size()));
  }

 private:
  bool check_nul() const {
    if (value.text.find('\0') != std::string::npos) throw value_error("embedded null byte");
    return true;
  }
};

}  // namespace pybind11::detail
