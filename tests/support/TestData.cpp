/*
 * Finds the folder of shared images, loads its manifest, and gives tests temporary directories and
 * whole-file reading and writing. The manifest and the image paths both build on testDataDir,
 * which searches once and keeps its answer for the life of the process.
 */
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

std::string testDataDir() {
    // Set at the first call, so a later change of PELLIX_TESTDATA has no effect.
    static const std::string dir = [] {
        auto holdsManifest = [](const std::string& d) {
            struct stat st;
            return ::stat((d + "/MANIFEST.json").c_str(), &st) == 0;
        };
        const char* env = std::getenv("PELLIX_TESTDATA");
        // A variable that names a folder without a manifest gives an empty result and no fallback;
        // an empty variable counts as unset.
        if (env && *env)
            return holdsManifest(env) ? std::string(env) : std::string();
        if (holdsManifest(PELLIX_TESTDATA_DIR))
            return std::string(PELLIX_TESTDATA_DIR);
        // A checkout may sit deeper than beside the shared folder: look in the parents too.
        std::filesystem::path dir = std::filesystem::path(PELLIX_SOURCE_DIR).parent_path();
        for (int depth = 0; depth < 4 && !dir.empty(); ++depth) {
            std::string candidate = (dir / "shared" / "testdata").string();
            if (holdsManifest(candidate))
                return candidate;
            // The root is its own parent, so going on would try the same folder again.
            if (dir == dir.parent_path())
                break;
            dir = dir.parent_path();
        }
        return std::string();
    }();
    return dir;
}

const Json& manifest() {
    static const Json m = Json::parseFile(testDataDir() + "/MANIFEST.json");
    return m;
}

std::vector<const Json*> manifestEntries(const std::string& key, const std::string& value) {
    std::vector<const Json*> out;
    for (const Json& e : manifest().items())
        if (e[key].asString() == value)
            out.push_back(&e);
    return out;
}

std::string testDataPath(const std::string& image) {
    return testDataDir() + "/" + image;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pellix-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl then holds the real path.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    _path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(_path, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const void* data, size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    // Catches a failed open too, since the stream then stays in its failed state.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string& path, const std::string& data) {
    writeFile(path, data.data(), data.size());
}

std::string binaryDir() {
    return PELLIX_BINARY_DIR;
}

} // namespace testsupport
