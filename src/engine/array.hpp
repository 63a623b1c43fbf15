/*
 * Reads go through one pointer and one length, whichever storage holds the elements, so they need
 * no test for a view. A set keep_ is what marks a view. Members that change elements go through
 * owned, which copies a view into own_ and lets go of its owner, or through drop, which lets go
 * without copying when the old elements are to be discarded. After a change to own_ that may move
 * or resize it, sync must run, or reads would use a stale pointer or length.
 */
#pragma once

// An array that either owns its elements (a std::vector) or views elements
// kept elsewhere, e.g. in a mapped index file, kept alive by a shared owner.
// Reads look like a vector's. Anything that may change the elements first
// moves a view into owned memory, so the viewed memory is never written.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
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
    Array(std::vector<T> v) : own_(std::move(v)) { sync(); }  // NOLINT: a vector is an Array
    Array(std::initializer_list<T> init) : own_(init) { sync(); }
    explicit Array(std::size_t n, const T& value = T()) : own_(n, value) { sync(); }
    // The second template parameter admits only iterators. Without it, Array<int>(4, 7) would
    // match this constructor better than the one that makes four sevens.
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    Array(It first, It last) : own_(first, last) {
        sync();
    }

    // Copying a view shares its owner and copies no elements. Copying an owned array copies them,
    // and sync then points at the new elements, not at those of o.
    Array(const Array& o) : own_(o.own_), keep_(o.keep_) { o.keep_ ? view_of(o) : sync(); }
    Array(Array&& o) noexcept : own_(std::move(o.own_)), keep_(std::move(o.keep_)) {
        keep_ ? view_of(o) : sync();
        // Without this, o would still point at elements that now belong to this array; it is left
        // empty and owned.
        o.reset();
    }
    Array& operator=(const Array& o) {
        if (this != &o) {
            own_ = o.own_;
            keep_ = o.keep_;
            keep_ ? view_of(o) : sync();
        }
        return *this;
    }
    Array& operator=(Array&& o) noexcept {
        if (this != &o) {
            own_ = std::move(o.own_);
            keep_ = std::move(o.keep_);
            keep_ ? view_of(o) : sync();
            o.reset();
        }
        return *this;
    }
    Array& operator=(std::vector<T> v) {
        own_ = std::move(v);
        keep_.reset();
        sync();
        return *this;
    }

    /// A view of n elements at `data`, which `keep` keeps alive.
    static Array view(const T* data, std::size_t n, std::shared_ptr<const void> keep) {
        // keep must not be null: an Array without keep_ counts as owned, and a copy of it would
        // take the empty own_ in place of the viewed elements.
        Array a;
        a.keep_ = std::move(keep);
        a.data_ = data;
        a.size_ = n;
        return a;
    }

    bool is_view() const { return static_cast<bool>(keep_); }

    // Reads.
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* data() const { return data_; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T* cbegin() const { return data_; }
    const T* cend() const { return data_ + size_; }
    const T& front() const { return data_[0]; }
    const T& back() const { return data_[size_ - 1]; }

    // Writes: a view becomes owned first.
    T* data() { return owned().data(); }
    // The overload is chosen by constness, not by use, so even reading one element through a
    // non-const Array copies a whole view. Reading through a const reference avoids the copy.
    T& operator[](std::size_t i) { return owned()[i]; }
    T* begin() { return owned().data(); }
    // begin and end may be called in either order: the first call makes the copy, and the second
    // finds the elements already owned.
    T* end() { return owned().data() + size_; }
    T& front() { return owned()[0]; }
    T& back() { return owned()[size_ - 1]; }

    void push_back(const T& x) {
        owned().push_back(x);
        sync();
    }
    template <class... A>
    T& emplace_back(A&&... a) {
        owned().emplace_back(std::forward<A>(a)...);
        sync();
        return own_.back();
    }
    void pop_back() {
        owned().pop_back();
        sync();
    }
    void reserve(std::size_t n) {
        // On a view this copies the elements at once, even if nothing is written afterwards.
        owned().reserve(n);
        sync();
    }
    void resize(std::size_t n) {
        owned().resize(n);
        sync();
    }
    void resize(std::size_t n, const T& x) {
        owned().resize(n, x);
        sync();
    }
    void assign(std::size_t n, const T& x) {
        drop();
        own_.assign(n, x);
        sync();
    }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    void assign(It first, It last) {
        drop();
        own_.assign(first, last);
        sync();
    }
    void clear() {
        drop();
        own_.clear();
        sync();
    }
    void shrink_to_fit() {
        owned().shrink_to_fit();
        sync();
    }
    // A view has no spare room: growing it means copying it first.
    std::size_t capacity() const { return keep_ ? size_ : own_.capacity(); }

    /// The elements as a vector of their own.
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    // Compares elements only, so a view equals an owned array with the same values. A
    // floating-point NaN makes an array unequal even to itself.
    friend bool operator==(const Array& a, const Array& b) {
        if (a.size_ != b.size_) {
            return false;
        }
        for (std::size_t i = 0; i < a.size_; ++i) {
            if (!(a.data_[i] == b.data_[i])) {
                return false;
            }
        }
        return true;
    }
    friend bool operator!=(const Array& a, const Array& b) { return !(a == b); }

private:
    std::vector<T>& owned() {
        if (keep_) {
            // The copy comes before keep_ is released, since the release may free the viewed
            // memory.
            own_.assign(data_, data_ + size_);
            keep_.reset();
            sync();
        }
        return own_;
    }
    // Leaves data_ and size_ as they were, so the caller must run sync before anything reads them.
    void drop() {
        if (keep_) {
            keep_.reset();
            own_.clear();
        }
    }
    void sync() {
        data_ = own_.data();
        size_ = own_.size();
    }
    void view_of(const Array& o) {
        data_ = o.data_;
        size_ = o.size_;
    }
    void reset() {
        own_.clear();
        keep_.reset();
        sync();
    }

    const T* data_ = nullptr;  // the elements: own_'s, or the viewed ones
    std::size_t size_ = 0;
    // Empty while keep_ is set.
    std::vector<T> own_;
    std::shared_ptr<const void> keep_;  // set while viewing
};

}  // namespace tallyrank
