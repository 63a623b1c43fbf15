/*
 * Turns a request larger than physical memory into std::bad_alloc on Unix, reading the machine's
 * size once; elsewhere it accepts every request.
 */
#include "engine/memory.hpp"

#include <new>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace tallyrank {
namespace memory {

void check_fits(double bytes) {
#if defined(__unix__)
    static const double total =
        static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    if (total > 0 && bytes > total) {
        throw std::bad_alloc();
    }
#else
    (void)bytes;
#endif
}

}  // namespace memory
}  // namespace tallyrank
