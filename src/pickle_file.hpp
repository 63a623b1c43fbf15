#pragma once

// Model and corpus files: one pickle of one dict, written and read through
// the interpreter's own pickle and builtins modules.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace tallyrank {

namespace py = pybind11;

/// Writes one dict, built by `fill` once the file is open.
void write_dict(const std::string& filepath, const std::function<void(py::dict&)>& fill);

/// Reads one dict with an unpickler that refuses every global, so loading a
/// file never runs code; a non-dict object is converted as dict() would.
py::dict read_dict(const std::string& filepath);

}  // namespace tallyrank
