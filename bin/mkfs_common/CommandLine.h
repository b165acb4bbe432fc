#ifndef PELLIX_BIN_MKFS_COMMON_COMMANDLINE_H
#define PELLIX_BIN_MKFS_COMMON_COMMANDLINE_H

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace Pellix {
class Exception;
}

namespace Mkfs {

// What the commands that make a volume from nothing or from a system disk take: one syntax for
// all of them, so that a script written for one works with the other.
struct CommandLine {
    std::string label;                    // -L, --label
    std::string size;                     // -s, --size
    std::string container;                // -t, --type
    std::string bootFrom;                 // -b, --boot-from
    std::vector<std::string> systemFiles; // --system, repeatable
    bool force = false;                   // -f, --force
    std::string output;

    // Reads the command line of `program`; `usage` prints its help. Returns the exit status when
    // the command ends here (0 after --help or --version, 2 after a usage error, with the usage
    // on standard error), nothing when there is a volume to make.
    std::optional<int> parse(int argc, char* argv[], const char* program,
                             void (*usage)(std::FILE*));
};

// One line on standard error, "PROGRAM: WHAT: WHY"; returns the status of a refusal, 1.
int Refuse(const char* program, const std::string& what, const std::string& why);
// The same for a failure of the library: its message, and the system's reason where the message
// is one of the library's own (it names where it came from).
int Refuse(const char* program, const std::string& what, const Pellix::Exception& e);

} // namespace Mkfs

#endif
