// Call errors of a bounded size. pybind11's "incompatible function
// arguments" TypeError quotes the whole repr of every argument (a corpus of
// megabytes). Every function of the module runs through `checked`, which
// calls pybind11's dispatcher and rebuilds that message with each argument
// shortened and a line naming what does not fit; docstrings and signatures
// stay pybind11's.

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>

#include "util/describe.hpp"

namespace py = pybind11;

namespace tallyrank {

namespace {

using PyCFunctionKw = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// Null until route meets the first function. One pointer is enough because route refuses a
// function whose entry point differs from the one stored.
PyCFunction dispatcher = nullptr;  // pybind11's, the same for every function

// Applied separately to the positional arguments, the keyword arguments and the lines of the
// diagnosis.
constexpr std::size_t shown_arguments = 12;
// Has to match pybind11's wording exactly. If the marker is not in a message, shorten leaves that
// message as it was.
const char* const invoked = "\nInvoked with: ";

// Reads the C slot instead of an attribute, so no Python code runs and nothing can raise.
std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::string shown(py::handle value) {
    // The full repr is still built before it is cut. An argument whose repr raises gets a
    // placeholder, so the rest of the message survives.
    try {
        return shortened(std::string(py::repr(value)));
    } catch (const py::error_already_set&) {
        return "<repr raised Error>";
    }
}

/// What the call got wrong, from the function's parameters (only one
/// overload): keywords it has no parameter for, arguments too many, given
/// twice or missing; else the type of each argument.
std::string diagnosis(const py::detail::function_record& rec, py::tuple args, py::handle kwargs) {
    // A constructor's first argument is the object being built, which the caller never wrote, so
    // it is left out of counts and lists. For ordinary methods self does count.
    const std::size_t skip = rec.is_constructor ? 1 : 0;
    const std::size_t given = args.size();
    std::string out;
    std::size_t lines = 0;
    // Every problem is counted but only the first 12 are written, so with 15 the text ends in "...
    // (3 more)".
    auto add = [&](const std::string& line) {
        if (lines++ < shown_arguments) {
            out += (out.empty() ? "" : "; ") + line;
        }
    };
    // For a method bound with one parameter, two arguments give "takes at most 2 positional
    // arguments, given 3", since self is in both numbers. A constructor without parameters called
    // with one argument gives 0 and 1.
    if (!rec.has_args && given > rec.nargs_pos) {
        const std::size_t most = rec.nargs_pos - skip;
        add("takes at most " + std::to_string(most) + " positional argument" +
            (most == 1 ? "" : "s") + ", given " + std::to_string(given - skip));
    }
    std::unordered_set<std::string> named;
    if (kwargs) {
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
            const std::string key = py::str(item.first);
            named.insert(key);
            std::size_t at = 0;
            while (at < rec.args.size() &&
                   (rec.args[at].name == nullptr || key != rec.args[at].name)) {
                ++at;
            }
            // A positional-only parameter cannot be passed by name, so its name counts as
            // unexpected too, unless the function collects extra keywords.
            if (at == rec.args.size() || at < rec.nargs_pos_only) {
                if (!rec.has_kwargs) {
                    add("unexpected keyword argument " + shortened(key) + " (" +
                        type_name(item.second) + ")");
                }
            } else if (at < given) {
                // The parameter's index lies among those filled by position. For set_tf(k, b)
                // called as m.set_tf(1.2, k=2.0), given is 2 with self and k has index 1, so k is
                // reported here and b as missing below.
                add("argument " + key + " given twice");
            }
        }
    }
    // Starts after the positional arguments and passes over parameters that have a default or were
    // named. The bound on rec.args matters because a function registered without py::arg may have
    // no entries there.
    for (std::size_t i = given; i < rec.nargs_pos && i < rec.args.size(); ++i) {
        const auto& a = rec.args[i];
        if (!a.value && a.name != nullptr && named.count(a.name) == 0) {
            add(std::string("missing argument ") + a.name);
        }
    }
    if (lines > shown_arguments) {
        out += "; ... (" + std::to_string(lines - shown_arguments) + " more)";
    }
    // With count and names in order, what remains is a value that did not convert, so the types
    // are listed only in that case.
    if (!out.empty()) {
        return out;
    }
    out = "argument types:";
    for (std::size_t i = skip; i < given && i < shown_arguments + skip; ++i) {
        const char* name = i < rec.args.size() ? rec.args[i].name : nullptr;
        out += (i > skip ? ", " : " ") + std::string(name ? name : "?") + ": " + type_name(args[i]);
    }
    if (kwargs) {
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
            out +=
                ", " + shortened(std::string(py::str(item.first))) + ": " + type_name(item.second);
        }
    }
    return out;
}

/// pybind11's message up to "Invoked with: ", then the arguments shortened.
std::string rebuilt(const std::string& message, const py::detail::function_record& rec,
                    py::tuple args, py::handle kwargs) {
    // Keeps pybind11's list of signatures and cuts right after the marker. The caller must have
    // checked that the marker is present, as shorten does.
    std::string out = message.substr(0, message.find(invoked) + std::string(invoked).size());
    const std::size_t skip = rec.is_constructor ? 1 : 0;
    for (std::size_t i = skip; i < args.size(); ++i) {
        // With 15 arguments to a plain function the loop stops at index 12 and reports 15 - 12 = 3
        // more.
        if (i - skip == shown_arguments) {
            out += ", ... (" + std::to_string(args.size() - i) + " more)";
            break;
        }
        out += (i > skip ? ", " : "") + shown(args[i]);
    }
    if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        out += args.size() > skip ? "; kwargs: " : "kwargs: ";
        std::size_t i = 0;
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
            if (i == shown_arguments) {
                out += ", ... (" + std::to_string(PyDict_GET_SIZE(kwargs.ptr()) - i) + " more)";
                break;
            }
            out += (i++ > 0 ? ", " : "") + shortened(std::string(py::str(item.first))) + "=" +
                   shown(item.second);
        }
    }
    // A non-null next means further overloads; comparing the call with just one of them could
    // blame the wrong thing.
    if (rec.next == nullptr) {
        out += "\n" + diagnosis(rec, args, kwargs);
    }
    return out;
}

/// Replaces the message of pybind11's TypeError `error`, if it is one.
void shorten(PyObject* self, PyObject* args, PyObject* kwargs, PyObject* error) {
    if (error == nullptr || !PyErr_GivenExceptionMatches(error, PyExc_TypeError)) {
        return;
    }
    // The function's self is the capsule that holds pybind11's record of it. On a name mismatch
    // PyCapsule_GetPointer returns null and sets an error, which is cleared below so that it does
    // not linger beside the one being handled.
    const auto* rec = static_cast<const py::detail::function_record*>(
        PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
    if (rec == nullptr) {
        PyErr_Clear();
        return;
    }
    py::handle exc(error);
    py::tuple exc_args = exc.attr("args");
    if (exc_args.size() != 1 || !py::isinstance<py::str>(exc_args[0])) {
        return;
    }
    const std::string message = py::str(exc_args[0]);
    // A TypeError raised inside the bound function also arrives here. Only a message that begins
    // with the function's own name and pybind11's wording, and that contains the marker, is
    // rewritten.
    if (message.rfind(std::string(rec->name) + "(): incompatible ", 0) != 0 ||
        message.find(invoked) == std::string::npos) {
        return;
    }
    // Changes args on the same exception object, so its type and traceback are kept.
    exc.attr("args") = py::make_tuple(
        rebuilt(message, *rec, py::reinterpret_borrow<py::tuple>(args), py::handle(kwargs)));
}

PyObject* checked(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The function takes keywords, so its real signature has three parameters although the slot's
    // type has two. It must be cast back before the call, mirroring the cast in route.
    PyObject* result = reinterpret_cast<PyCFunctionKw>(reinterpret_cast<void (*)()>(dispatcher))(
        self, args, kwargs);
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) {
        return result;
    }
#if PY_VERSION_HEX >= 0x030C0000
    // Takes the error off the thread state, since shortening calls repr and other Python code that
    // must not run with an exception pending.
    PyObject* error = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *error = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &error, &trace);
    // Before Python 3.12 the fetched value may not be an exception instance yet, and shorten needs
    // one to read and set args. The traceback is fetched separately and attached afterwards.
    PyErr_NormalizeException(&type, &error, &trace);
    if (trace != nullptr) {
        PyException_SetTraceback(error, trace);
    }
#endif
    // No C++ exception may leave this function, because the interpreter calls it as C. Whatever
    // fails in here, the original error is raised again below.
    try {
        shorten(self, args, kwargs, error);
    } catch (const py::error_already_set&) {  // keep pybind11's message
    } catch (const std::exception&) {
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error);
#else
    PyErr_Restore(type, error, trace);
#endif
    return nullptr;
}

/// Routes a pybind11 function through `checked`.
void route(py::handle f) {
    // Also takes the None that a property without a setter has as fset, and leaves it alone.
    if (f.ptr() == nullptr || !PyCFunction_Check(f.ptr())) {
        return;
    }
    PyObject* self = PyCFunction_GET_SELF(f.ptr());
    // The capsule name is compared by address, not by text. Only a capsule that passes may later
    // be read as a function_record.
    if (self == nullptr || !PyCapsule_CheckExact(self) ||
        PyCapsule_GetName(self) != py::detail::get_function_record_capsule_name()) {
        return;
    }
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml;
    const auto ours = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(static_cast<PyCFunctionKw>(checked)));
    // Skipping a function that is already routed is essential: storing checked as the dispatcher
    // would make it call itself without end. A function with another entry point is skipped
    // because checked could not forward to it.
    if (def->ml_meth == ours || (dispatcher != nullptr && def->ml_meth != dispatcher)) {
        return;
    }
    dispatcher = def->ml_meth;
    // The method definition is edited in place, so every existing reference to the function is
    // routed as well.
    def->ml_meth = ours;
}

/// Whether a module or class is the package's own.
bool ours(py::handle scope, const char* attribute) {
    // A missing attribute is read as an empty string, which does not match, so such a scope is not
    // entered.
    return py::str(py::getattr(scope, attribute, py::str()))
        .attr("startswith")("tallyrank")
        .cast<bool>();
}

void route_members(py::handle scope, std::unordered_set<PyObject*>& seen) {
    // Stops at a scope that was visited before, which ends cycles and repeated work when a class
    // or module is reachable under several names.
    if (!seen.insert(scope.ptr()).second) {
        return;
    }
    // A class's __dict__ is a read-only proxy, which py::dict copies into a real dict; a module's
    // is used directly. Routing does not add or remove entries, so the iteration stays valid.
    py::dict members = scope.attr("__dict__");
    for (auto item : members) {
        py::handle v = item.second;
        // Methods, properties and static or class methods each wrap the function in a different
        // object, so it is unwrapped before routing. The property check accepts subclasses of
        // property as well.
        if (PyInstanceMethod_Check(v.ptr())) {
            route(PyInstanceMethod_GET_FUNCTION(v.ptr()));
        } else if (PyObject_TypeCheck(v.ptr(), &PyProperty_Type)) {
            route(v.attr("fget"));
            route(v.attr("fset"));
        } else if (PyObject_TypeCheck(v.ptr(), &PyStaticMethod_Type) ||
                   PyObject_TypeCheck(v.ptr(), &PyClassMethod_Type)) {
            route(v.attr("__func__"));
        } else if (PyType_Check(v.ptr()) &&
                   py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(v.ptr())) &&
                   ours(v, "__module__")) {
            route_members(v, seen);
        } else if (PyModule_Check(v.ptr()) && ours(v, "__name__")) {
            route_members(v, seen);
        } else {
            // Everything else is offered to route, which ignores what is not a pybind11 function.
            route(v);
        }
    }
}

}  // namespace

// Call this after all functions, classes and submodules are registered: one added later keeps
// pybind11's full message.
void shorten_call_errors(py::module_& core) {
    std::unordered_set<PyObject*> seen;
    route_members(core, seen);
}

}  // namespace tallyrank
