#pragma once

// How the binding wraps what a model offers to Python. Every method and
// attribute accessor:
//  - refuses an object whose __init__ has not run, or whose Python class is
//    not the class of its C++ object (`Self`; module functions take their
//    model as Self<Base> for the same checks);
//  - converts its arguments itself, in order, before it touches the model,
//    so that an error names the argument (`Given`);
//  - holds the model's use for the call (util/guard.hpp): a read, a
//    change, or, for a query, a short change for the idf entries it adds
//    and then a read.

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "model/Base.hpp"
#include "util/guard.hpp"

namespace tallyrank {

/// `self` of a method, or the model argument of a module function: a model
/// object whose __init__ has run and whose Python class is the class of its
/// C++ object.
template <class M>
struct Self {
    M* model = nullptr;
};

/// The model `obj` holds, or null when it is no instance of `type`. Raises
/// TypeError for an object whose __init__ has not run, and for one whose
/// __class__ was assigned another model class: its C++ object is still of
/// the class it was made as, and using it as another would read and write
/// past it.
Base* held_model(py::handle obj, PyTypeObject* type);

/// Deletes the model of an instance through Base's virtual destructor, so
/// that it is freed as the class it was made as whatever class its Python
/// object has since been given. Every model class deallocates through it.
void delete_model(py::detail::value_and_holder& v_h);

/// Makes `cls` free its instances with delete_model.
template <class Class>
void free_as_made(const Class& cls) {
    py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr()))->dealloc = delete_model;
}

/// An argument that the method converts itself (`take`), to name it in
/// its errors.
template <class T>
struct Given {
    py::handle value;
};

template <class T>
constexpr bool converted_by_name =
    std::is_same_v<T, TokenLists> || std::is_same_v<T, TextList> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::size_t> ||
    std::is_same_v<T, std::vector<std::uint32_t>> || std::is_same_v<T, OrderedMap<double>> ||
    std::is_same_v<T, WeightRows> || std::is_same_v<T, CountLists>;

/// The parameter the wrapped function takes for one of type A.
template <class A>
using Param = std::conditional_t<converted_by_name<std::decay_t<A>>, Given<std::decay_t<A>>, A>;

template <class T>
struct is_given : std::false_type {};
template <class T>
struct is_given<Given<T>> : std::true_type {};

/// The argument `name` converted to T, or TypeError naming it.
template <class T>
T take_given(Given<T> given, const char* name) {
    if constexpr (std::is_same_v<T, TokenLists>) {
        return token_lists(given.value, name);
    } else if constexpr (std::is_same_v<T, TextList>) {
        return text_list(given.value, name);
    } else {
        py::detail::make_caster<T> caster;
        if (!caster.load(given.value, true)) {
            refuse_argument(name, expected<T>(), given.value);
        }
        return py::detail::cast_op<T&&>(std::move(caster));
    }
}

/// An argument as the method takes it.
template <class P>
decltype(auto) take(P&& arg, const char* name) {
    if constexpr (is_given<std::decay_t<P>>::value) {
        return take_given(arg, name);
    } else {
        return std::forward<P>(arg);
    }
}

/// How a call uses the model.
enum class Use { none, read, change, query };

namespace detail {

/// The signature of a method as R(Self&, A...): member function pointers,
/// function pointers and lambdas whose first parameter is the model.
template <class F>
struct strip_object;
template <class R, class L, class... A>
struct strip_object<R (L::*)(A...) const> {
    using type = R(A...);
};
template <class R, class L, class... A>
struct strip_object<R (L::*)(A...)> {
    using type = R(A...);
};

template <class F>
struct signature_of {
    using type = typename strip_object<decltype(&F::operator())>::type;
};
template <class R, class C, class... A>
struct signature_of<R (C::*)(A...)> {
    using type = R(C&, A...);
};
template <class R, class C, class... A>
struct signature_of<R (C::*)(A...) const> {
    using type = R(const C&, A...);
};
template <class R, class... A>
struct signature_of<R (*)(A...)> {
    using type = R(A...);
};

/// f(self, values...) under the use U of model m (self is m as f takes it).
template <Use U, class M, class C, class F, class Values>
decltype(auto) with_use(M& m, C& self, const F& f, Values& values) {
    auto call = [&]() -> decltype(auto) {
        return std::apply(
            [&](auto&... v) -> decltype(auto) { return std::invoke(f, self, std::move(v)...); },
            values);
    };
    if constexpr (U == Use::read) {
        ReadUse use(m.use);
        return call();
    } else if constexpr (U == Use::change) {
        ChangeUse use(m.use);
        return call();
    } else if constexpr (U == Use::query) {
        const TokenLists& queries = std::get<0>(values);
        bool lacks = false;
        {
            ReadUse use(m.use);
            lacks = m.query_lacks_idf(queries);
        }
        if (lacks) {
            ChangeUse use(m.use);
            m.add_query_idf(queries);
        }
        ReadUse use(m.use);
        return call();
    } else {
        return call();
    }
}

template <Use U, class M, class F, class R, class C, class... A, std::size_t... I>
auto wrap_indexed(F f, const std::array<const char*, sizeof...(A)>& names, R (*)(C&, A...),
                  std::index_sequence<I...>) {
    static_assert(std::is_base_of_v<std::remove_const_t<C>, M>, "a method of another class");
    return [f = std::move(f), names](Self<M> self, Param<A>... args) -> R {
        // braced: converted in argument order
        std::tuple<std::decay_t<A>...> values{take(std::forward<Param<A>>(args), names[I])...};
        return with_use<U>(*self.model, static_cast<C&>(*self.model), f, values);
    };
}

template <Use U, class M, class F, class R, class C, class... A>
auto wrap_as(F f, const std::vector<const char*>& names, R (*tag)(C&, A...)) {
    std::array<const char*, sizeof...(A)> given{};
    for (std::size_t i = 0; i < given.size(); ++i) {
        given[i] = i < names.size() ? names[i] : "argument";
    }
    return wrap_indexed<U, M>(std::move(f), given, tag, std::index_sequence_for<A...>{});
}

}  // namespace detail

/// `f` (a method of model class M or of its base, or a function or lambda
/// taking the model first) wrapped as described above; `names` names its
/// arguments in errors.
template <Use U, class M, class F>
auto wrap(F f, const std::vector<const char*>& names = {}) {
    using Signature = typename detail::signature_of<F>::type;
    return detail::wrap_as<U, M>(std::move(f), names, static_cast<Signature*>(nullptr));
}

/// Registers method `name` of `cls`, wrapped, with its py::arg names.
template <Use U, class Class, class F, class... Extra>
void def(Class& cls, const char* name, F f, const Extra&... extra) {
    std::vector<const char*> names;
    (
        [&](const auto& e) {
            if constexpr (std::is_base_of_v<py::arg, std::decay_t<decltype(e)>>) {
                names.push_back(e.name);
            }
        }(extra),
        ...);
    cls.def(name, wrap<U, typename Class::type>(std::move(f), names), extra...);
}

/// Registers attribute `name`: a read, and an assignment (a change) whose
/// value is named after the attribute in errors.
template <class Class, class Get, class Set>
void def_attribute(Class& cls, const char* name, Get get, Set set) {
    using M = typename Class::type;
    cls.def_property(name, wrap<Use::read, M>(std::move(get)),
                     wrap<Use::change, M>(std::move(set), {name}));
}

}  // namespace tallyrank

namespace pybind11 {
namespace detail {

template <class M>
struct type_caster<tallyrank::Self<M>> {
    PYBIND11_TYPE_CASTER(tallyrank::Self<M>, type_caster_base<M>::name);

    bool load(handle src, bool) {
        auto* type = reinterpret_cast<PyTypeObject*>(get_type_handle(typeid(M), true).ptr());
        tallyrank::Base* held = type == nullptr ? nullptr : tallyrank::held_model(src, type);
        if (held == nullptr) {
            return false;
        }
        // held's class is the Python class's, which derives from M's
        value.model = static_cast<M*>(held);
        return true;
    }
};

template <class T>
struct type_caster<tallyrank::Given<T>> {
    PYBIND11_TYPE_CASTER(tallyrank::Given<T>, make_caster<T>::name);

    bool load(handle src, bool) {
        value.value = src;
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
