#pragma once

// An allocator whose resize() leaves new elements of a trivial type as they
// come, for working space that is written before it is read.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tallyrank {

template <class T>
struct Uninitialized : std::allocator<T> {
    using std::allocator<T>::allocator;
    Uninitialized() = default;
    template <class U>
    Uninitialized(const Uninitialized<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = Uninitialized<U>;
    };

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
bool operator==(const Uninitialized<T>&, const Uninitialized<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const Uninitialized<T>&, const Uninitialized<U>&) noexcept {
    return false;
}

}  // namespace tallyrank
