#pragma once

// An array that either owns its elements (a std::vector) or views elements
// kept elsewhere, e.g. in a mapped index file, kept alive by a shared owner.
// Reads look like a vector's and are reads only, whatever the array's
// constness: nothing copies a view behind the caller's back. The calls that
// change the elements say so (push_back, resize, assign, ..., and
// `mutable_data` for writes in place); they first move a view into owned
// memory, so the viewed memory is never written.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallyrank {

template <class T>
class Array {
    static_assert(std::is_trivially_copyable_v<T>, "an Array holds plain values");

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    Array() = default;
    Array(std::vector<T> v) { s_.own = std::move(v); }  // NOLINT: a vector is an Array
    Array(std::initializer_list<T> init) { s_.own = init; }
    explicit Array(std::size_t n, const T& value = T()) { s_.own.assign(n, value); }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    Array(It first, It last) {
        s_.own.assign(first, last);
    }

    Array(const Array& o) {
        if (o.keep_) {
            view_from(o.s_.view, o.keep_);
        } else {
            s_.own = o.s_.own;
        }
    }
    Array(Array&& o) noexcept { steal(o); }
    ~Array() {
        if (!keep_) {
            s_.own.~vector();
        }
    }
    Array& operator=(const Array& o) {
        if (this != &o) {
            Array copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Array& operator=(Array&& o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    Array& operator=(std::vector<T> v) {
        release();
        s_.own = std::move(v);
        return *this;
    }

    /// A view of n elements at `data`, which `keep` keeps alive.
    static Array view(const T* data, std::size_t n, std::shared_ptr<const void> keep) {
        Array a;
        if (keep) {
            a.view_from({data, n}, std::move(keep));
        } else {
            a.s_.own.assign(data, data + n);
        }
        return a;
    }

    bool is_view() const { return static_cast<bool>(keep_); }

    // Reads.
    std::size_t size() const { return keep_ ? s_.view.size : s_.own.size(); }
    bool empty() const { return size() == 0; }
    const T* data() const { return keep_ ? s_.view.data : s_.own.data(); }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    const T* cbegin() const { return begin(); }
    const T* cend() const { return end(); }
    const T& front() const { return data()[0]; }
    const T& back() const { return data()[size() - 1]; }

    // Changes: a view becomes owned first.
    T* mutable_data() { return owned().data(); }

    void push_back(const T& x) { owned().push_back(x); }
    template <class... A>
    T& emplace_back(A&&... a) {
        return owned().emplace_back(std::forward<A>(a)...);
    }
    void pop_back() { owned().pop_back(); }
    void reserve(std::size_t n) { owned().reserve(n); }
    void resize(std::size_t n) { owned().resize(n); }
    void resize(std::size_t n, const T& x) { owned().resize(n, x); }
    void assign(std::size_t n, const T& x) {
        release();
        s_.own.assign(n, x);
    }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    void assign(It first, It last) {
        const std::shared_ptr<const void> hold = keep_;  // the range may be viewed here
        release();
        s_.own.assign(first, last);
    }
    void clear() {
        if (keep_) {
            release();
        } else {
            s_.own.clear();
        }
    }
    void shrink_to_fit() { owned().shrink_to_fit(); }
    std::size_t capacity() const { return keep_ ? s_.view.size : s_.own.capacity(); }

    /// The elements as a vector of their own.
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    friend bool operator==(const Array& a, const Array& b) {
        if (a.size() != b.size()) {
            return false;
        }
        const T* x = a.data();
        const T* y = b.data();
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(x[i] == y[i])) {
                return false;
            }
        }
        return true;
    }
    friend bool operator!=(const Array& a, const Array& b) { return !(a == b); }

private:
    struct Viewed {
        const T* data;
        std::size_t size;
    };
    // Owned elements or a view of others: `own` is the live member while
    // keep_ is empty, `view` while it is set.
    union Store {
        std::vector<T> own;
        Viewed view;
        Store() : own() {}
        ~Store() {}
    };

    std::vector<T>& owned() {
        if (keep_) {
            std::vector<T> copy(s_.view.data, s_.view.data + s_.view.size);
            new (&s_.own) std::vector<T>(std::move(copy));
            keep_.reset();
        }
        return s_.own;
    }
    /// Empty and owned, whatever the array was (an owned one keeps its room).
    void release() noexcept {
        if (keep_) {
            new (&s_.own) std::vector<T>();
            keep_.reset();
        } else {
            s_.own.clear();
        }
    }
    /// Views `v`; the array is owned and empty.
    void view_from(Viewed v, std::shared_ptr<const void> keep) noexcept {
        s_.own.~vector();
        s_.view = v;
        keep_ = std::move(keep);
    }
    /// Takes o's elements; the array is owned and empty, o is left so.
    void steal(Array& o) noexcept {
        if (o.keep_) {
            view_from(o.s_.view, std::move(o.keep_));
            new (&o.s_.own) std::vector<T>();
        } else {
            s_.own = std::move(o.s_.own);
            o.s_.own.clear();
        }
    }

    Store s_;
    std::shared_ptr<const void> keep_;  // set while viewing
};

}  // namespace tallyrank
