#include "util/describe.hpp"

namespace tallyrank {

namespace {

std::string quoted(std::string_view term) { return "'" + std::string(term) + "'"; }

TermDescriber describer = quoted;

}  // namespace

void set_term_describer(TermDescriber describe) { describer = describe; }

std::string describe_term(std::string_view term) { return describer(term); }

std::string count_message(const std::string& what, std::size_t have, std::size_t n) {
    return "len(" + what + ") is " + std::to_string(have) + " but doc_n is " + std::to_string(n);
}

}  // namespace tallyrank
