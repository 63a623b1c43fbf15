/*
 * Turns an engine exception into the text Python shows, testing for the known error types in turn
 * and falling back to what() for the rest.
 */
#include "binding/messages.hpp"

#include "store/codec.hpp"
#include "util/describe.hpp"

namespace tallyrank {

std::string python_message(const std::exception& e) {
    if (const auto* t = dynamic_cast<const TermError*>(&e)) {
        return t->message();
    }
    if (const auto* f = dynamic_cast<const TooFew*>(&e)) {
        // A null term means the field itself is the short list; otherwise the term follows as a
        // subscript.
        const std::string field =
            f->term() != nullptr ? f->field() + "[" + describe_term(*f->term()) + "]" : f->field();
        return "len(" + field + ") is " + std::to_string(f->have()) + " but doc_n is " +
               std::to_string(f->n());
    }
    if (dynamic_cast<const TooManyPlaces*>(&e) != nullptr) {
        return "Parameter 'n' exceeds the document length.";
    }
    if (const auto* c = dynamic_cast<const Corrupt*>(&e)) {
        return c->described();
    }
    return e.what();
}

}  // namespace tallyrank
