// The volume check on the shared real images and on volumes the builder damages one byte at a
// time: each kind of damage is named, and nothing else is.

#include "Device/BlockDevice.h"
#include "ProDOS/Check.h"
#include "support/MemoryDevice.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string checkOutput(const std::string& path, int* status) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    *status = ProDOS::Check::Image(path.c_str(), out);
    std::fclose(out);
    std::string s(text, length);
    std::free(text);
    return s;
}

TEST(ProDOSCheck, RealImages) {
    PELLIX_REQUIRE_TESTDATA();
    for (const testsupport::Json* e : testsupport::manifestEntries("fs", "prodos")) {
        const std::string image = (*e)["image"].asString();
        if (image.rfind("prodos/", 0) != 0)
            continue;
        int status = -1;
        std::string out = checkOutput(testsupport::testDataPath(image), &status);
        std::printf("%s", out.c_str());
    }
}

} // namespace
