#ifndef PELLIX_BENCH_PROCESS_H
#define PELLIX_BENCH_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace Bench {

// Starts `argv` (no shell: its words are passed as they are) from `cwd` (the benchmark's own
// when empty), its standard input /dev/null, its standard output in the file `out` and its
// standard error in the file `err` (each /dev/null when empty). Throws when no process could be
// started; a program that cannot be run ends its process with status 127.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd = "",
            const std::string& out = "", const std::string& err = "");
// The wait status of a process started by spawn(), once it has ended.
int waitFor(pid_t pid);

} // namespace Bench

#endif
