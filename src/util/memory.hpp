#pragma once

// What a request costs in memory, and the check that refuses what cannot fit
// before anything is allocated: an overcommitted allocation would get the
// process killed instead of failing.

#include <cstddef>
#include <new>
#include <string>

namespace tallyrank {
namespace memory {

// Bytes per unit of work on the native side; what the caller's own objects
// add for each result comes from `caller()`.

/// Top-n selection per document ranked (the scorer's part aside, see
/// Scorer::working_bytes): a listed document's score and number, its item
/// in the compressed array and in the partitions below it, and its place
/// where a range is sorted densely.
constexpr double top_n_per_document = 48.0;
/// Top-n selection per place taken: the dense places, and the recorded
/// partitions that trace a document scored by the fill back to its number.
constexpr double top_n_per_place = 96.0;
/// One top-n result: a double and a number.
constexpr double top_n_result = 12.0;
/// One full score: a double.
constexpr double score = 8.0;

/// What the caller's objects add to each result it is handed: a top-n
/// place, a full score. Zero unless set (the binding sets its own at import).
struct CallerCosts {
    double top_n_result = 0.0;
    double score = 0.0;
};
void set_caller_costs(const CallerCosts& costs);
const CallerCosts& caller();

/// One top-n result, the caller's objects included.
inline double top_n_per_result() { return top_n_result + caller().top_n_result; }
/// One full score, the caller's objects included.
inline double score_per_document() { return score + caller().score; }

/// Requests below this are not checked: the check reads a few system files,
/// and an allocation this small that fails raises MemoryError by itself.
constexpr double unchecked_below = 32.0 * 1024 * 1024;

/// A request refused before allocating: says what needs how much.
class Refused : public std::bad_alloc {
public:
    Refused(const std::string& what, double needed, double available);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

/// The bytes this process can still get: the smallest of the system's
/// MemAvailable, its cgroup's memory limit less the cgroup's usage, and its
/// address-space limit (RLIMIT_AS) less its address space; +inf when none
/// is known.
double available();

/// Asks for huge pages under [p, p + bytes), memory not yet written to: a
/// large table then takes a few page faults to fill, not one per 4 KiB.
/// Does nothing where the system has no such advice or for a small range.
void advise_huge_pages(const void* p, std::size_t bytes);

/// Raises Refused when `what` needs `bytes` and they exceed available().
void check_fits(const char* what, double bytes);

/// A request that allocates as it goes: refused once its bytes so far exceed
/// the room there was when they first reached `unchecked_below`.
class Budget {
public:
    explicit Budget(const char* what) : what_(what) {}
    void check(double bytes);

private:
    const char* what_;
    double room_ = -1;  // not known yet
};

/// "23.9 GB", "512.0 MB"
std::string bytes_text(double bytes);

/// Hands memory the heap holds free back to the system where the C library
/// can (glibc), so that what a build allocates next does not come on top of
/// the temporaries it has just freed.
void give_back();

}  // namespace memory
}  // namespace tallyrank
