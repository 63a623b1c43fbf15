// The checks every entry point makes of the model it is given (methods.hpp).

#include "methods.hpp"

#include <typeinfo>

namespace tallyrank {

Base* held_model(py::handle obj, PyTypeObject* type) {
    if (!PyObject_TypeCheck(obj.ptr(), type)) {
        return nullptr;
    }
    PyTypeObject* given = Py_TYPE(obj.ptr());
    const auto& compiled = py::detail::all_type_info(given);
    if (compiled.size() != 1) {
        throw py::type_error(std::string(given->tp_name) +
                             " derives from more than one compiled class: not a model");
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    py::detail::value_and_holder held = inst->get_value_and_holder(compiled.front());
    if (!held.holder_constructed() || held.value_ptr() == nullptr) {
        throw py::type_error(std::string(given->tp_name) +
                             " object is not initialised: call __init__ first");
    }
    // Every model class derives from Base alone, at offset 0 (as pybind11
    // takes it for single inheritance).
    auto* model = static_cast<Base*>(held.value_ptr());
    if (typeid(*model) != *compiled.front()->cpptype) {
        const py::detail::type_info* made = py::detail::get_type_info(typeid(*model));
        throw py::type_error(std::string(given->tp_name) + " object holds a " +
                             (made != nullptr ? made->type->tp_name : "different") +
                             " model: its __class__ was assigned, and a model can only be "
                             "used as the class it was made as");
    }
    return model;
}

void delete_model(py::detail::value_and_holder& v_h) {
    py::error_scope scope;  // as pybind11's own: a Python error may be pending
    if (v_h.holder_constructed()) {
        // The holder (a std::unique_ptr of the Python class's model) owns
        // this object: it is deleted here instead, as the class it was made as.
        delete static_cast<Base*>(v_h.value_ptr());
        v_h.set_holder_constructed(false);
    } else {
        py::detail::call_operator_delete(v_h.value_ptr(), v_h.type->type_size,
                                         v_h.type->type_align);
    }
    v_h.value_ptr() = nullptr;
}

}  // namespace tallyrank
