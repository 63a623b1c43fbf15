#pragma once

// Stopping long work early. The engine calls `poll` inside its long loops;
// the binding installs a check that raises the interpreter's pending signal
// (Ctrl-C) as a C++ exception, which unwinds to the binding before anything
// is committed. Plain C++ (tests) has no check.

#include <cstddef>

namespace tallyrank {

/// Throws when the call in progress is to stop; returns otherwise.
using InterruptCheck = void (*)();

/// Installs the check that `check_interrupt` runs.
void set_interrupt_check(InterruptCheck check);

/// Runs the installed check.
void check_interrupt();

/// Runs the check once per `every` units of work: a unit is a token, a
/// listed weight or an entry, a few nanoseconds each, so the default comes
/// to a check every 100 microseconds or so.
class InterruptPoll {
public:
    explicit InterruptPoll(std::size_t every = std::size_t{1} << 14)
        : every_(every), left_(every) {}

    void operator()(std::size_t work = 1) {
        if (work < left_) {
            left_ -= work;
            return;
        }
        left_ = every_;
        check_interrupt();
    }

private:
    std::size_t every_;
    std::size_t left_;
};

}  // namespace tallyrank
