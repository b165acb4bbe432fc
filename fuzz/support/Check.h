#ifndef PELLIX_FUZZ_CHECK_H
#define PELLIX_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// An invariant the library must keep whatever the input: breaking it is a finding.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#endif
