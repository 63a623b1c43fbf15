/*
 * Renders terms for error messages and cuts long text in the middle. describe_term goes through
 * the installed describer, which starts as plain quoting. The exception constructors call quoted
 * directly, so building an error never runs an installed describer.
 */
#include "util/describe.hpp"

#include <utility>

namespace tallyrank {

namespace {

std::string quoted(std::string_view term) { return "'" + std::string(term) + "'"; }

TermDescriber describer = quoted;

}  // namespace

void set_term_describer(TermDescriber describe) { describer = describe; }

std::string describe_term(std::string_view term) { return shortened(describer(term)); }

std::string shortened(std::string_view text) {
    constexpr std::size_t head = 160, tail = 40;
    // UTF-8 continuation bytes are 10xxxxxx; any other byte starts a character.
    auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t chars = 0;
    for (char c : text) {
        chars += starts_char(c);
    }
    // The margin of 40 means a cut drops at least 41 characters, more than the marker adds.
    if (chars <= head + tail + 40) {
        return std::string(text);
    }
    // byte offsets of the head's end and of the tail's start
    std::size_t end = 0;
    // Stops on the first byte of character 161, so no character is split.
    for (std::size_t seen = 0; end < text.size(); ++end) {
        if (starts_char(text[end]) && seen++ == head) {
            break;
        }
    }
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < tail;) {
        seen += starts_char(text[--start]);
    }
    std::string count = std::to_string(chars - head - tail);
    // Works from the right, so offsets still to be used stay valid: 1234567, 1234,567, 1,234,567.
    for (std::size_t i = count.size(); i > 3; i -= 3) {
        count.insert(i - 3, ",");
    }
    return std::string(text.substr(0, end)) + "[... " + count + " characters left out ...]" +
           std::string(text.substr(start));
}

// The base is initialized first, so it reads before and after while they are still unmoved.
TermError::TermError(std::string before, std::string_view term, std::string after)
    : std::invalid_argument(before + shortened(quoted(term)) + after),
      before_(std::move(before)),
      term_(term),
      after_(std::move(after)) {}

TooFew::TooFew(std::string field, std::size_t have, std::size_t n, std::string term, bool of_term)
    : std::invalid_argument(field + (of_term ? " of " + quoted(term) : std::string()) + " holds " +
                            std::to_string(have) + " entries for " + std::to_string(n) +
                            " documents"),
      field_(std::move(field)),
      term_(std::move(term)),
      have_(have),
      n_(n),
      of_term_(of_term) {}

}  // namespace tallyrank
