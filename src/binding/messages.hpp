#pragma once

// The engine's errors in the words of the Python API.

#include <exception>
#include <string>

namespace tallyrank {

/// The message Python shows for an error: terms rendered as Python shows
/// them (only with the interpreter lock), short lists and too many places
/// named by the parameters and attributes they come from.
std::string python_message(const std::exception& e);

}  // namespace tallyrank
