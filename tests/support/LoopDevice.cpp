/*
 * Runs losetup through the shell to attach a file, and keeps either the device path or the reason
 * for the failure. The destructor detaches only when a path was stored.
 */
#include "support/LoopDevice.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace testsupport {

namespace {

std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

LoopDevice::LoopDevice(const std::string& backing, const std::string& options) {
    if (::geteuid() != 0) {
        _error = "not root";
        return;
    }
    // The options stay unquoted so that the shell splits them into separate arguments. Standard
    // error joins the output, so a failure message ends up in _error.
    std::string command = "losetup -f --show " + options + " " + shellQuoted(backing) + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        _error = "cannot run losetup";
        return;
    }
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, p))
        out += line;
    int status = ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    // Both a zero status and a device path are required, since the output may hold a message
    // instead.
    if (status == 0 && out.rfind("/dev/", 0) == 0)
        _path = out;
    else
        _error = out.empty() ? "losetup failed" : out;
}

LoopDevice::~LoopDevice() {
    if (_path.empty())
        return;
    std::string command = "losetup -d " + shellQuoted(_path);
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "LoopDevice: could not detach %s\n", _path.c_str());
}

} // namespace testsupport
