/*
 * Saves and loads a model through its key row, in which each name is paired with a pointer to the
 * field it holds. Saving visits each field and puts its Python value in a dict. Loading makes
 * three passes over the row: it converts every value to a C++ form, turns those into the fields'
 * own types, then moves them into the model. The passes match values to keys by position, so they
 * must keep the same order.
 */
#include "binding/model_file.hpp"

#include "binding/costs.hpp"
#include "binding/pickle_file.hpp"
#include "binding/views.hpp"
#include "model/Base.hpp"
#include "util/memory.hpp"

namespace tallyrank {

namespace {

/// A field as its Python value.
py::object to_python(const Base& m, const Field& field) {
    return std::visit(
        [&m](auto* f) -> py::object {
            using T = std::remove_pointer_t<decltype(f)>;
            // For this type, Corpus and TfField the value is read from the model and f goes
            // unused, so a second key of such a type would save the same data again. A TermField
            // is read through f, as a model has several term maps.
            if constexpr (std::is_same_v<T, Array<std::uint32_t>>) {
                return read_dl(m);
            } else if constexpr (std::is_same_v<T, Corpus>) {
                return read_freq(m);
            } else if constexpr (std::is_same_v<T, TermField>) {
                return read_terms(m, *f);
            } else if constexpr (std::is_same_v<T, TfField>) {
                return read_tf(m);
            } else {
                return py::cast(*f);
            }
        },
        field);
}

/// What a field is converted from: the form its Python value takes natively.
template <class T>
struct FileForm {
    using type = T;
};
template <>
struct FileForm<Array<std::uint32_t>> {
    using type = std::vector<std::uint32_t>;
};
template <>
struct FileForm<Corpus> {
    using type = CountLists;
};
// Terms are still plain keys in this form. Their ids wait for native, because handing them out
// changes the model's vocabulary.
template <>
struct FileForm<TermField> {
    using type = OrderedMap<double>;
};
template <>
struct FileForm<TfField> {
    using type = WeightRows;
};

/// A key's value as converted from the file, before it touches the model.
using Converted = std::variant<double, std::uint32_t, std::size_t, std::vector<std::uint32_t>,
                               CountLists, OrderedMap<double>, WeightRows>;

/// A key's value as it will replace its field.
using Native = std::variant<double, std::uint32_t, std::size_t, Array<std::uint32_t>, Corpus,
                            TermField, TfField>;

Converted convert(const Field& field, py::handle value, const std::string& filepath,
                  const char* key) {
    return std::visit(
        [&](auto* f) -> Converted {
            using T = typename FileForm<std::remove_pointer_t<decltype(f)>>::type;
            py::detail::make_caster<T> caster;
            // The true permits implicit conversions, so an int in the file is accepted for a
            // double field.
            if (!caster.load(value, true)) {
                throw py::cast_error("Unable to cast Python instance of type " +
                                     std::string(py::str(py::type::handle_of(value))) + " to " +
                                     expected<T>() + ": key '" + key + "' of model file " +
                                     describe_file(filepath));
            }
            // Naming the alternative keeps the variant from picking among the number types itself;
            // native later asks for exactly this type.
            return Converted(std::in_place_type<T>, py::detail::cast_op<T&&>(std::move(caster)));
        },
        field);
}

/// The converted value under the model's term ids (which it adds to the
/// model's vocabulary: nothing else changes).
Native native(Base& m, const Field& field, Converted&& value) {
    return std::visit(
        [&](auto* f) -> Native {
            using T = std::remove_pointer_t<decltype(f)>;
            // The field must be the one the value was converted for: with another form, std::get
            // throws.
            auto& given = std::get<typename FileForm<T>::type>(value);
            if constexpr (std::is_same_v<T, Corpus>) {
                return Native(std::in_place_type<T>, corpus_of(given));
            } else if constexpr (std::is_same_v<T, TermField>) {
                TermField field;
                field.map() = terms_of(m, given);
                return Native(std::in_place_type<T>, std::move(field));
            } else if constexpr (std::is_same_v<T, TfField>) {
                TfField field;
                field.rows() = rows_of(m, std::move(given));
                return Native(std::in_place_type<T>, std::move(field));
            } else {
                // Numbers pass through unchanged, while a vector of document lengths becomes an
                // Array.
                return Native(std::in_place_type<T>, std::move(given));
            }
        },
        field);
}

}  // namespace

// The estimate counts tf entries, postings and documents of freq; the other fields are left out of
// it.
void write_model_file(const std::string& filepath, Base& m, const std::vector<FileKey>& keys) {
    // the file is not opened for a model whose dict cannot be built
    memory::check_fits("save_model",
                       tf_entries(m) * python_costs::weight_read +
                           static_cast<double>(m.freq.postings_count()) * python_costs::count_read +
                           static_cast<double>(m.freq.docs()) * python_costs::count_document_read);
    write_dict(filepath, [&](py::dict& d) {
        for (const auto& key : keys) {
            d[key.name] = to_python(m, key.field);
        }
    });
}

void read_model_file(const std::string& filepath, Base& m, const std::vector<FileKey>& keys) {
    py::dict d = read_dict(filepath);
    std::vector<Converted> converted;
    converted.reserve(keys.size());
    // Every value is converted before the model is touched, so a bad last key leaves the model as
    // it was.
    for (const auto& key : keys) {
        py::object value = read_key(d, key.name, filepath);
        converted.push_back(convert(key.field, value, filepath, key.name));
    }
    // No Python code from here on, and nothing fails but an allocation.
    std::vector<Native> values;
    values.reserve(keys.size());
    // The new fields are built beside the old ones, so a failed allocation here leaves at most
    // extra terms in the vocabulary.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        values.push_back(native(m, keys[i].field, std::move(converted[i])));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::visit(
            [&](auto* f) {
                using T = std::remove_pointer_t<decltype(f)>;
                *f = std::move(std::get<T>(values[i]));
            },
            keys[i].field);
    }
    // This has to follow the assignments, so that it works from the loaded fields and not from
    // those they replaced.
    m.compact_terms();
}

void save_model_file(Base& m, const std::string& filepath) {
    const std::vector<FileKey> keys = m.key_row();
    if (!keys.empty()) {
        write_model_file(filepath, m, keys);
    }
}

// With an empty key row the path is never opened, so even a missing file raises no error.
void load_model_file(Base& m, const std::string& filepath) {
    const std::vector<FileKey> keys = m.key_row();
    if (!keys.empty()) {
        read_model_file(filepath, m, keys);
    }
}

}  // namespace tallyrank
