// For the C++ test programs: a CHECK that counts failures instead of
// stopping at the first.
#pragma once

#include <cstdio>

static int failures = 0;
#define CHECK(cond)                                             \
    do {                                                        \
        if (!(cond)) {                                          \
            std::printf("FAIL line %d: %s\n", __LINE__, #cond); \
            ++failures;                                         \
        }                                                       \
    } while (0)
