#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace tallyrank {

/// Adds the submodule `_index` (index files) to the compiled module.
void register_index(pybind11::module_& core);

/// The message of an error of an index file: the file, as messages name it,
/// and what is wrong.
std::string unusable_file(const std::string& file, const std::exception& e);

}  // namespace tallyrank
