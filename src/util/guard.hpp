#pragma once

// Who is using a model. Any number of reads may run at once (also on threads
// that released the interpreter lock); a change needs the model to itself. A
// call that would break that is refused at once, never waits, so a finalizer
// or signal handler that touches the model in the middle of a long call gets
// an error instead of a torn model, and nothing can deadlock.

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace tallyrank {

/// Raised when a model is read while it changes, or changed while in use.
class ModelInUse : public std::runtime_error {
public:
    ModelInUse()
        : std::runtime_error(
              "model in use: it cannot be changed while it is being read, saved "
              "or changed, nor read while it is being changed") {}
};

/// The use of one model: readers >= 0, or a change (-1).
class UseState {
public:
    UseState() = default;
    UseState(const UseState&) {}  // a copy is a model of its own, not in use
    UseState& operator=(const UseState&) { return *this; }

    void begin_read() {
        std::int64_t now = state_.load();
        do {
            if (now < 0) {
                throw ModelInUse();
            }
        } while (!state_.compare_exchange_weak(now, now + 1));
    }
    void end_read() { state_.fetch_sub(1); }

    void begin_change() {
        std::int64_t idle = 0;
        if (!state_.compare_exchange_strong(idle, -1)) {
            throw ModelInUse();
        }
    }
    void end_change() { state_.store(0); }

    bool changing() const { return state_.load() < 0; }

private:
    std::atomic<std::int64_t> state_{0};
};

/// Holds a read of a model for a scope.
class ReadUse {
public:
    explicit ReadUse(UseState& s) : s_(s) { s_.begin_read(); }
    ~ReadUse() { s_.end_read(); }
    ReadUse(const ReadUse&) = delete;
    ReadUse& operator=(const ReadUse&) = delete;

private:
    UseState& s_;
};

/// Holds a change of a model for a scope.
class ChangeUse {
public:
    explicit ChangeUse(UseState& s) : s_(s) { s_.begin_change(); }
    ~ChangeUse() { s_.end_change(); }
    ChangeUse(const ChangeUse&) = delete;
    ChangeUse& operator=(const ChangeUse&) = delete;

private:
    UseState& s_;
};

}  // namespace tallyrank
