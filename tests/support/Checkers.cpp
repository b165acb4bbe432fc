#include "support/Checkers.h"

#include "support/Mount.h"
#include "support/TestData.h"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

namespace testsupport {

namespace {

Json runTool(const std::string& tool, const std::string& image, const std::string& container) {
    const std::string path = sharedTool(tool);
    if (path.empty())
        return Json();
    const std::string command = "python3 " + quoted(path) + " --container " + quoted(container) +
                                " " + quoted(image) + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return Json();
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    ::pclose(pipe);
    try {
        return Json::parse(text);
    } catch (const std::runtime_error&) {
        return Json();
    }
}

} // namespace

std::string sharedTool(const std::string& name) {
    if (testDataDir().empty() || shell("command -v python3 >/dev/null") != 0)
        return "";
    const std::string path = testDataDir() + "/../tools/" + name;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? path : "";
}

Json prodosCheck(const std::string& image, const std::string& container) {
    return runTool("prodoscheck.py", image, container);
}

Json oracleListing(const std::string& image, const std::string& container) {
    return runTool("oracle.py", image, container);
}

} // namespace testsupport
