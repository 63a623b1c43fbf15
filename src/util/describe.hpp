#pragma once

// Terms in messages. The engine names a term as the binding renders it (it
// installs that rendering), and plain C++ (tests) quotes the bytes. The
// rendering needs the interpreter lock, so an error that names a term keeps
// it as data (TermError) and is rendered where it is raised, with the lock
// held: the engine may find it on a thread without the lock.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallyrank {

using TermDescriber = std::string (*)(std::string_view);

/// Sets how `describe_term` renders a term.
void set_term_describer(TermDescriber describe);

/// Text (UTF-8) as a message shows it: whole up to a few hundred characters,
/// else its start and its end around how many characters were left out.
std::string shortened(std::string_view text);
/// The term as it appears in a message, e.g. 'fox', shortened. Only where the installed
/// describer may run: in the binding, with the interpreter lock held.
std::string describe_term(std::string_view term);

/// An invalid argument whose message names a term: `before`, the term, then
/// `after`. what() quotes the term's bytes; message() renders it as
/// describe_term does.
class TermError : public std::invalid_argument {
public:
    TermError(std::string before, std::string_view term, std::string after);

    std::string message() const { return before_ + describe_term(term_) + after_; }

private:
    std::string before_, term_, after_;
};

/// Fewer entries than the model has documents: `field` (for the row of
/// `term`, if it names one) holds `have` where the model has `n` documents.
/// The binding words it for its language.
class TooFew : public std::invalid_argument {
public:
    TooFew(std::string field, std::size_t have, std::size_t n, std::string term = {},
           bool of_term = false);

    const std::string& field() const { return field_; }
    std::size_t have() const { return have_; }
    std::size_t n() const { return n_; }
    /// The term whose row is short, or null for a field.
    const std::string* term() const { return of_term_ ? &term_ : nullptr; }

private:
    std::string field_, term_;
    std::size_t have_, n_;
    bool of_term_;
};

/// More places asked for than there are documents.
class TooManyPlaces : public std::out_of_range {
public:
    TooManyPlaces() : std::out_of_range("more places asked for than there are documents") {}
};

}  // namespace tallyrank
