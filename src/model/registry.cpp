/*
 * Answers questions about model classes by walking the compile-time list, matching either a name,
 * an IDF number or the exact dynamic type of a model. The lookups by name create models and
 * describe their parameters; the lookups by model read its class name, count rule and parameter
 * values. Parameter values travel as 64-bit words in the order of the class's parameter tuple, so
 * writer and reader must use the same class.
 */
#include "model/registry.hpp"

namespace tallyrank {

namespace {

// A double is copied bit for bit, so it comes back exactly, including NaN payloads and the sign of
// zero; a cast would drop the fraction. An integer is widened: 20 becomes the word 20.
template <class T>
std::uint64_t word_of(T value) {
    if constexpr (std::is_same_v<T, double>) {
        std::uint64_t w;
        std::memcpy(&w, &value, 8);
        return w;
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// The inverse of word_of for the same T. Nothing in a word records its type, so reading it as
// another type gives a meaningless value.
template <class T>
T value_of(std::uint64_t word) {
    if constexpr (std::is_same_v<T, double>) {
        double v;
        std::memcpy(&v, &word, 8);
        return v;
    } else {
        return static_cast<T>(word);
    }
}

}  // namespace

const char* model_name(const Base& m) {
    // Stays as it is for a Base and for a class outside the list, since visit_model passes both on
    // as Base.
    const char* out = "Base";
    visit_model(m, [&](const auto& model) {
        using M = std::decay_t<decltype(model)>;
        if constexpr (!std::is_same_v<M, Base>) {
            out = QualifiedName<M>::value;
        }
    });
    return out;
}

namespace {

/// Base's rule, or the class's whose own it is; null for none.
IdfRule find_idf_rule(IdfKind kind) {
    IdfRule out = kind == Base::base_idf ? &Base::idf_of : nullptr;
    Models::each([&](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        // The test must be at compile time: a class without a number of its own has no idf_number
        // member to name in the branch.
        if constexpr (IdfNumber<M>::value != 0) {
            if (M::idf_number == kind) {
                out = &M::idf_of;
            }
        }
    });
    return out;
}

}  // namespace

IdfRule idf_rule(IdfKind kind) {
    if (IdfRule rule = find_idf_rule(kind)) {
        return rule;
    }
    throw std::invalid_argument("an unknown IDF rule");
}

bool is_idf_kind(std::uint64_t kind) {
    // The range is checked before narrowing to 8 bits; otherwise 259 would wrap to 3 and pass as
    // Lucene's rule. Zero is refused because it marks a class without its own rule.
    return kind != 0 && kind <= UINT8_MAX && find_idf_rule(static_cast<IdfKind>(kind)) != nullptr;
}

bool is_model_class(const Base& m) {
    bool out = false;
    visit_model(
        m, [&](const auto& model) { out = !std::is_same_v<std::decay_t<decltype(model)>, Base>; });
    return out;
}

CountRule count_rule(const Base& m) {
    CountRule out;
    visit_model(m, [&](const auto& model) {
        using M = std::decay_t<decltype(model)>;
        // Classes that lack count_weight leave the default rule in place.
        if constexpr (WeighsCounts<M>::value) {
            out = count_rule_of<M>();
        }
    });
    return out;
}

bool has_term_parameter(std::string_view name) {
    // The answer comes from a virtual-style query on an instance, so a temporary model is built;
    // an unknown name gives null and so false.
    const std::unique_ptr<Base> m = make_model(name);
    return m != nullptr && m->term_parameter() != nullptr;
}

std::unique_ptr<Base> make_model(std::string_view name) {
    std::unique_ptr<Base> out;
    if (name == "Base") {
        out = std::make_unique<Base>();
    }
    Models::each([&](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        if (name == QualifiedName<M>::value) {
            out = std::make_unique<M>();
        }
    });
    return out;
}

bool parameters_of(std::string_view name, std::vector<ParameterInfo>& out) {
    // Cleared before the lookup, so an unknown name leaves the list empty. "Base" is found but
    // adds nothing.
    out.clear();
    bool found = name == "Base";
    Models::each([&](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        if (name == QualifiedName<M>::value) {
            found = true;
            std::apply(
                [&](const auto&... p) {
                    (out.push_back(
                         {p.name, !std::is_same_v<typename std::decay_t<decltype(p)>::type, double>,
                          static_cast<double>(p.fallback)}),
                     ...);
                },
                M::parameters());
        }
    });
    return found;
}

std::vector<std::uint64_t> parameter_words(const Base& m) {
    std::vector<std::uint64_t> out;
    visit_model(m, [&](const auto& model) {
        using M = std::decay_t<decltype(model)>;
        std::apply([&](const auto&... p) { (out.push_back(word_of(model.*(p.field))), ...); },
                   parameters_of<M>());
    });
    return out;
}

void set_parameter_words(Base& m, const std::uint64_t* words) {
    visit_model(m, [&](auto& model) {
        using M = std::decay_t<decltype(model)>;
        // The comma fold runs left to right, so word i goes to parameter i, the order in which
        // parameter_words wrote them. The array's length is not known here: it must hold at least
        // one word per parameter.
        std::size_t i = 0;
        std::apply(
            [&](const auto&... p) {
                ((model.*(p.field) =
                      value_of<typename std::decay_t<decltype(p)>::type>(words[i++])),
                 ...);
            },
            parameters_of<M>());
        (void)i;
    });
}

}  // namespace tallyrank
