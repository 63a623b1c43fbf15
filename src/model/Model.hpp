#pragma once

// What every model class shares around its own weight formula: storing its
// parameters and building (`set_model`), the fields of its model file, and
// the table of its parameters that the binding reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/Base.hpp"
#include "model/fields.hpp"
#include "util/memory.hpp"

namespace tallyrank {

/// A model parameter: its name (the Python attribute, the argument and the
/// file key), its field, and the default of the `set_model` argument.
template <class M, class T>
struct Parameter {
    using type = T;
    const char* name;
    T M::* field;
    T fallback;
};

/// A model class `Derived` with parameters of types P... . `Derived` gives:
///   static constexpr auto parameters()  a tuple of Parameter, in order;
///   void set_tf(P...)                   its weight formula;
///   static constexpr bool with_avgdl    whether its file holds avgdl;
/// and may give `own_keys()`, file keys after the parameters.
/// How many of a class's parameters its set_tf takes: the first ones, all
/// unless the class says `static constexpr std::size_t tf_parameters`.
template <class D, class = void>
struct TfArity {
    static constexpr std::size_t value = std::tuple_size_v<decltype(D::parameters())>;
};
template <class D>
struct TfArity<D, std::void_t<decltype(D::tf_parameters)>> {
    static constexpr std::size_t value = D::tf_parameters;
};

template <class Derived, class... P>
class Model : public Base {
public:
    /// Tokens from which a build hands its freed token lists back to the
    /// system (the call costs tens of microseconds beside a large heap).
    static constexpr std::size_t large_corpus_tokens = std::size_t{1} << 22;

    /// Stores the parameters, then builds from nothing: statistics, IDF and
    /// weights. (With BM25's parameters this overrides Base::set_model.) The
    /// model is built aside and replaces this one at the end, so an
    /// interrupted build leaves it as it was.
    void set_model(TokenLists corpus, P... values) {
        Derived fresh;
        std::apply([&](const auto&... p) { ((fresh.*(p.field) = values), ...); },
                   Derived::parameters());
        fresh.init(corpus);
        const bool large = corpus.ids.size() >= large_corpus_tokens;
        corpus = TokenLists();  // the corpus's tokens are not needed past init
        if (large) {            // their pages go back before the rows are written
            memory::give_back();
        }
        fresh.set_idf();
        const std::tuple<P...> all{values...};
        set_tf_of(fresh, all, std::make_index_sequence<TfArity<Derived>::value>{});
        static_cast<Derived&>(*this) = std::move(fresh);
    }

    void rebuild(Corpus corpus) override {
        Derived fresh;
        const auto& self = static_cast<const Derived&>(*this);
        std::apply([&](const auto&... p) { ((fresh.*(p.field) = self.*(p.field)), ...); },
                   Derived::parameters());
        fresh.adopt_corpus(std::move(corpus));
        fresh.set_idf();
        set_tf_of(fresh, values(), std::make_index_sequence<TfArity<Derived>::value>{});
        static_cast<Derived&>(*this) = std::move(fresh);
    }

    /// The keys of the model file: parameters, own keys, statistics.
    std::vector<FileKey> key_row() override {
        auto& self = static_cast<Derived&>(*this);
        std::vector<FileKey> keys;
        std::apply([&](const auto&... p) { (keys.push_back({p.name, &(self.*(p.field))}), ...); },
                   Derived::parameters());
        for (const FileKey& key : self.own_keys()) {
            keys.push_back(key);
        }
        for (const FileKey& key : statistics_keys(*this, Derived::with_avgdl)) {
            keys.push_back(key);
        }
        return keys;
    }

    std::vector<FileKey> own_keys() { return {}; }

    void set_own_idf(const std::vector<double>*) override {
        static_cast<Derived&>(*this).set_idf();
    }

    void set_own_tf() override {
        set_tf_of(static_cast<Derived&>(*this), values(),
                  std::make_index_sequence<TfArity<Derived>::value>{});
    }

private:
    /// The parameters' values as they stand.
    std::tuple<P...> values() const {
        const auto& self = static_cast<const Derived&>(*this);
        std::tuple<P...> out;
        std::apply(
            [&](const auto&... p) {
                std::apply([&](auto&... v) { ((v = self.*(p.field)), ...); }, out);
            },
            Derived::parameters());
        return out;
    }

    template <std::size_t... I>
    static void set_tf_of(Derived& m, const std::tuple<P...>& values, std::index_sequence<I...>) {
        m.set_tf(std::get<I>(values)...);
    }
};

/// The customary parameters and their defaults.
template <class M>
constexpr Parameter<M, double> parameter_k{"k", &M::k, 1.5};
template <class M>
constexpr Parameter<M, double> parameter_b{"b", &M::b, 0.75};
template <class M>
constexpr Parameter<M, double> parameter_delta{"delta", &M::delta, 1.0};

/// A model whose only parameter is k (BM11, BM15).
template <class Derived>
class KModel : public Model<Derived, double> {
public:
    double k = 0.0;

    static constexpr auto parameters() { return std::make_tuple(parameter_k<Derived>); }
    static constexpr bool with_avgdl = true;
};

/// A model with k, b and delta (BM25L, BM25Plus).
template <class Derived>
class KBDeltaModel : public Model<Derived, double, double, double> {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<Derived>, parameter_b<Derived>,
                               parameter_delta<Derived>);
    }
    static constexpr bool with_avgdl = true;
};

}  // namespace tallyrank
