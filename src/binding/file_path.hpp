#pragma once

// A file name as the operating system sees it: the bytes of os.fsencode.

#include <string>
#include <utility>

namespace tallyrank {

struct FilePath {
    std::string bytes;
};

/// Wraps a method of `Self` whose first argument is a file name given as
/// bytes into a callable taking a FilePath there; a virtual method still
/// dispatches on the object.
template <class Self, class C, class R, class... Args>
auto by_path(R (C::*method)(const std::string&, Args...)) {
    return [method](Self& self, const FilePath& path, Args... args) -> R {
        return (self.*method)(path.bytes, std::forward<Args>(args)...);
    };
}

template <class Self, class C, class R, class... Args>
auto by_path(R (C::*method)(const std::string&, Args...) const) {
    return [method](const Self& self, const FilePath& path, Args... args) -> R {
        return (self.*method)(path.bytes, std::forward<Args>(args)...);
    };
}

}  // namespace tallyrank
