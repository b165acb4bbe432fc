#ifndef PELLIX_TESTS_TESTDATA_H
#define PELLIX_TESTS_TESTDATA_H

#include "support/Json.h"

#include <string>
#include <vector>

namespace testsupport {

// The folder of shared real-world images; empty when it is not there. PELLIX_TESTDATA in the
// environment overrides the configured place.
std::string testDataDir();

// The parsed manifest of the shared images. Call only when testDataDir() is not empty.
const Json& manifest();

// Manifest entries whose fields match, for example {"fs", "prodos"}.
std::vector<const Json*> manifestEntries(const std::string& key, const std::string& value);

// Full path of an image named relative to the testdata folder.
std::string testDataPath(const std::string& image);

// Skips the current test, saying why, when the shared images are absent.
#define PELLIX_REQUIRE_TESTDATA()                                                                  \
    do {                                                                                           \
        if (::testsupport::testDataDir().empty())                                                  \
            GTEST_SKIP() << "shared test images not found (set PELLIX_TESTDATA)";                  \
    } while (0)

// A directory made for one test and removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const void* data, size_t length);
void writeFile(const std::string& path, const std::string& data);

// Where the build put its programs (the daemons and tools).
std::string binaryDir();

} // namespace testsupport

#endif
