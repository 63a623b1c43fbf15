#pragma once

// Terms in messages. The engine names a term as Python would show it; the
// binding installs that rendering, and plain C++ (tests) quotes the bytes.

#include <string>
#include <string_view>

namespace tallyrank {

using TermDescriber = std::string (*)(std::string_view);

/// Sets how `describe_term` renders a term.
void set_term_describer(TermDescriber describe);

/// The term as it appears in a message, e.g. 'fox', shortened.
std::string describe_term(std::string_view term);

/// Text (UTF-8) as a message shows it: whole up to a few hundred characters,
/// else its start and its end around how many characters were left out.
std::string shortened(std::string_view text);

/// "len(<what>) is <have> but doc_n is <n>"
std::string count_message(const std::string& what, std::size_t have, std::size_t n);

}  // namespace tallyrank
