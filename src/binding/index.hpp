#pragma once

#include <pybind11/pybind11.h>

namespace tallyrank {

/// Adds the submodule `_index` (index files) to the compiled module.
void register_index(pybind11::module_& core);

}  // namespace tallyrank
