#ifndef PELLIX_FUZZ_CHECK_H
#define PELLIX_FUZZ_CHECK_H

namespace fuzz {

// Says which invariant broke where libFuzzer's own report goes, then aborts: libFuzzer records
// the abort as a crash, with its input, like any other finding.
[[noreturn]] void InvariantBroken(const char* file, int line, const char* condition);

} // namespace fuzz

// An invariant the library must keep whatever the input: breaking it is a finding.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzz::InvariantBroken(__FILE__, __LINE__, #condition);                               \
    } while (0)

#endif
