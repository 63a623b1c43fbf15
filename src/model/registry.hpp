#pragma once

// The model classes, listed once. The binding registers them from here, index
// files and shards name, create and parameterise them from here, and
// tallyrank.distributed reads the same list through the binding. A class
// gives its own name, label and parameters (model/Model.hpp).

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25T.hpp"
#include "model/Base.hpp"
#include "model/TfIdf.hpp"
#include "model/counts/ATIRE.hpp"
#include "model/counts/BM25L.hpp"
#include "model/counts/BM25Plus.hpp"
#include "model/counts/Lucene.hpp"
#include "model/counts/Okapi.hpp"
#include "model/counts/Robertson.hpp"

namespace tallyrank {

template <class... M>
struct ModelList {
    /// f(static_cast<M*>(nullptr)) for each class, in order.
    template <class F>
    static void each(F&& f) {
        (f(static_cast<M*>(nullptr)), ...);
    }
};

/// Every model class, in the order the package registers them: the eight
/// classes' seven models, then those of tallyrank.counts.
using Models =
    ModelList<TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T, counts::Lucene, counts::Robertson,
              counts::ATIRE, counts::BM25L, counts::BM25Plus, counts::Okapi>;

/// The number of a class's own IDF rule (`idf_number` in its file); 0 for a
/// class that keeps Base's.
template <class M, class = void>
struct IdfNumber {
    static constexpr IdfKind value = 0;
};
template <class M>
struct IdfNumber<M, std::void_t<decltype(M::idf_number)>> {
    static constexpr IdfKind value = M::idf_number;
};

/// Whether no two IDF rules share a number (0: Base's rule). That a class
/// with a rule of its own gives it a number is checked at run time
/// (tests/cpp/test_parts.cpp): comparing function addresses is not a constant
/// expression under every build (sanitizers).
template <class... M>
constexpr bool distinct_idf_numbers(const ModelList<M...>*) {
    const IdfKind own[] = {IdfNumber<M>::value...};
    IdfKind seen[sizeof...(M) + 1] = {Base::base_idf};
    std::size_t n = 1;
    for (std::size_t i = 0; i < sizeof...(M); ++i) {
        for (std::size_t j = 0; own[i] != 0 && j < n; ++j) {
            if (seen[j] == own[i]) {
                return false;
            }
        }
        if (own[i] != 0) {
            seen[n++] = own[i];
        }
    }
    return true;
}
static_assert(distinct_idf_numbers(static_cast<const Models*>(nullptr)),
              "each IDF rule takes a number of its own");

/// A class's name in index files, shards and tallyrank.distributed: its own,
/// or "counts.Lucene" and the like for a class of a submodule.
template <class M, class = void>
struct QualifiedName {
    static constexpr const char* value = M::name;
};
template <class M>
struct QualifiedName<M, std::void_t<decltype(M::qualified)>> {
    static constexpr const char* value = M::qualified;
};

/// The Python submodule of a class: none for the eight classes' models.
template <class M, class = void>
struct ModuleOf {
    static constexpr const char* value = "";
};
template <class M>
struct ModuleOf<M, std::void_t<decltype(M::module)>> {
    static constexpr const char* value = M::module;
};

/// Whether a class weighs counts (it then gives count_weight).
template <class M, class = void>
struct WeighsCounts : std::false_type {};
template <class M>
struct WeighsCounts<M, std::void_t<decltype(&M::count_weight)>> : std::true_type {};

/// Calls f(m as its own class), or f(m as Base) for a Base or a class not
/// listed. Exact classes only: a model is what its type says.
template <class B, class F>
void visit_model(B& m, F&& f) {
    bool done = false;
    Models::each([&](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        using Ref = std::conditional_t<std::is_const_v<B>, const M&, M&>;
        if (!done && typeid(m) == typeid(M)) {
            done = true;
            f(static_cast<Ref>(m));
        }
    });
    if (!done) {
        f(m);
    }
}

/// A class's parameters, as `set_model` takes them.
struct ParameterInfo {
    const char* name;
    bool integer;     // an unsigned integer (max_iter), else a float
    double fallback;  // the default of the `set_model` argument
};

/// The parameters of a class: its own tuple, none for Base.
template <class M>
constexpr auto parameters_of() {
    if constexpr (std::is_same_v<M, Base>) {
        return std::tuple<>();
    } else {
        return M::parameters();
    }
}

/// The name of the model's class ("Base" for a Base).
const char* model_name(const Base& m);

/// Whether the model is of one of the classes, not a Base.
bool is_model_class(const Base& m);

/// A new model of the named class ("Base" included); null for a name that
/// is not one.
std::unique_ptr<Base> make_model(std::string_view name);

/// The weight rule of a count model's class; all null for any other.
CountRule count_rule(const Base& m);

/// Whether the named class has a parameter per term (Base::term_parameter).
bool has_term_parameter(std::string_view name);

/// The parameters of the named class, in order; false for an unknown name.
bool parameters_of(std::string_view name, std::vector<ParameterInfo>& out);

/// The model's parameter values as 64-bit words: a float's bits, an integer's
/// value.
std::vector<std::uint64_t> parameter_words(const Base& m);

/// Sets the model's parameters from such words (as many as it has).
void set_parameter_words(Base& m, const std::uint64_t* words);

}  // namespace tallyrank
