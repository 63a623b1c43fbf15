/*
 * Builds error texts in which a term can be shown through an installed function, quoted() until
 * one is set. TermError keeps the pieces around its term beside the finished text, so
 * error_message can prefer message() to what().
 */
#include "engine/describe.hpp"

namespace tallyrank {

namespace {

std::string quoted(std::string_view term) { return "'" + std::string(term) + "'"; }

TermDescriber describer = quoted;

}  // namespace

void set_term_describer(TermDescriber describe) { describer = describe; }

std::string describe_term(std::string_view term) { return describer(term); }

// The base is built before the members, so it reads before and after while they are still unmoved.
TermError::TermError(std::string before, std::string_view term, std::string after)
    : std::invalid_argument(before + quoted(term) + after),
      before_(std::move(before)),
      term_(term),
      after_(std::move(after)) {}

std::string error_message(const std::exception& e) {
    if (const auto* t = dynamic_cast<const TermError*>(&e)) {
        return t->message();
    }
    return e.what();
}

std::string count_message(const std::string& what, std::size_t have, std::size_t n) {
    return "len(" + what + ") is " + std::to_string(have) + " but doc_n is " + std::to_string(n);
}

}  // namespace tallyrank
