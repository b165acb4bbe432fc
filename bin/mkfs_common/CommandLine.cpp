#include "bin/mkfs_common/CommandLine.h"

#include "Pellix/Exception.h"
#include "Pellix/Version.h"

#include <getopt.h>

namespace Mkfs {

std::optional<int> CommandLine::parse(int argc, char* argv[], const char* program,
                                      void (*usage)(std::FILE*)) {
    enum { kSystem = 256 };
    const option options[] = {{"label", required_argument, nullptr, 'L'},
                              {"size", required_argument, nullptr, 's'},
                              {"type", required_argument, nullptr, 't'},
                              {"boot-from", required_argument, nullptr, 'b'},
                              {"system", required_argument, nullptr, kSystem},
                              {"force", no_argument, nullptr, 'f'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "L:s:t:b:fhV", options, nullptr)) != -1;) {
        switch (c) {
        case 'L':
            label = optarg;
            break;
        case 's':
            size = optarg;
            break;
        case 't':
            container = optarg;
            break;
        case 'b':
            bootFrom = optarg;
            break;
        case kSystem:
            systemFiles.push_back(optarg);
            break;
        case 'f':
            force = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            std::printf("%s %s\n", program, Pellix::kVersion);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (argc - optind != 1) {
        usage(stderr);
        return 2;
    }
    output = argv[optind];
    if (!systemFiles.empty() && bootFrom.empty())
        return Refuse(program, "--system", "needs --boot-from");
    return std::nullopt;
}

int Refuse(const char* program, const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), why.c_str());
    return 1;
}

int Refuse(const char* program, const std::string& what, const Pellix::Exception& e) {
    std::string why = e.what();
    if (e.error() && why.find("::") != std::string::npos)
        why += std::string(" (") + e.errorString() + ")";
    return Refuse(program, what, why);
}

} // namespace Mkfs
