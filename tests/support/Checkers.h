#ifndef PELLIX_TESTS_CHECKERS_H
#define PELLIX_TESTS_CHECKERS_H

#include "support/Json.h"

#include <string>

namespace testsupport {

// The independent checkers beside the shared images (prodoscheck.py, oracle.py); empty when
// they, or python3, are not there.
std::string sharedTool(const std::string& name);

// Skips the current test, saying why, when the independent checkers are absent.
#define PELLIX_REQUIRE_CHECKERS()                                                                  \
    do {                                                                                           \
        if (::testsupport::sharedTool("prodoscheck.py").empty())                                   \
            GTEST_SKIP() << "independent checkers not found (../shared/tools, python3)";           \
    } while (0)

// The JSON report of `prodoscheck.py --container CONTAINER IMAGE` ("consistent", "problems",
// "warnings", ...); a Null value when it printed none.
Json prodosCheck(const std::string& image, const std::string& container);
// The listing `oracle.py --container CONTAINER IMAGE` prints ("files" with "path", "type",
// "aux", "sha256", ...); a Null value when it printed none.
Json oracleListing(const std::string& image, const std::string& container);

} // namespace testsupport

#endif
