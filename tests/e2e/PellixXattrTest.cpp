// The ProDOS metadata of a mounted volume as extended attributes: which names each file
// carries, their values, the size protocol and the missing-attribute replies.

#include "PellixVolume.h"
#include "support/FsProbe.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace testsupport;
using namespace pellixtest;

namespace {

const char kFileType[] = "prodos.FileType";
const char kAuxType[] = "prodos.AuxType";
const char kResourceFork[] = "prodos.ResourceFork";
const char kFinderInfo[] = "com.apple.FinderInfo";
const char kTextEncoding[] = "com.apple.TextEncoding";
const char kCharset[] = "user.charset";
const char kMimeType[] = "user.mime_type";

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values)
        out += static_cast<char>(v);
    return out;
}

std::string value(const std::string& path, const char* name) {
    XattrAnswer a = getXattr(path, name, 65536);
    EXPECT_EQ(a.error, 0) << name;
    return a.value;
}

// The names listed for a file: its own, then the "user." names of the small ones, which copying
// tools keep on Linux file systems.
std::vector<std::string> withUserNames(std::vector<std::string> names) {
    const std::vector<std::string> own = names;
    for (const std::string& name : own)
        if (name == kFileType || name == kAuxType || name == kFinderInfo)
            names.push_back("user." + name);
    return names;
}

std::string finderInfo(const std::string& first8, const std::string& rest = std::string()) {
    std::string out = first8 + rest;
    out.resize(32, '\0');
    return out;
}

std::string fromArray(const std::array<uint8_t, 16>& a) {
    return std::string(a.begin(), a.end());
}

} // namespace

TEST_F(PellixMount, EveryFileTypeGetsItsAttributes) {
    for (const TypedFile& t : typedFiles()) {
        SCOPED_TRACE(t.name);
        const std::string path = at(std::string("Types/") + t.name);
        std::vector<std::string> expected = {kFileType, kAuxType, kFinderInfo};
        if (t.text) {
            expected.push_back(kTextEncoding);
            expected.push_back(kCharset);
        }
        if (t.mime)
            expected.push_back(kMimeType);
        XattrAnswer list = listXattr(path, 4096);
        ASSERT_EQ(list.error, 0);
        EXPECT_EQ(xattrNames(list.value), withUserNames(expected));
        for (const char* name : {kFileType, kAuxType, kFinderInfo})
            EXPECT_EQ(value(path, (std::string("user.") + name).c_str()), value(path, name))
                << name;

        EXPECT_EQ(value(path, kFileType), bytes({t.fileType}));
        EXPECT_EQ(value(path, kAuxType), bytes({t.auxType & 0xFF, t.auxType >> 8}));
        EXPECT_EQ(value(path, kFinderInfo), finderInfo(std::string(t.finder, 8)));
        for (const char* name : {kTextEncoding, kCharset}) {
            XattrAnswer a = getXattr(path, name, 100);
            EXPECT_EQ(a.error, t.text ? 0 : ENODATA) << name;
        }
        if (t.text) {
            EXPECT_EQ(value(path, kTextEncoding), "MACINTOSH;0");
            EXPECT_EQ(value(path, kCharset), "macintosh");
        }
        XattrAnswer mime = getXattr(path, kMimeType, 100);
        EXPECT_EQ(mime.error, t.mime ? 0 : ENODATA);
        if (t.mime) {
            EXPECT_EQ(mime.value, t.mime);
        }
        EXPECT_EQ(getXattr(path, kResourceFork, 100).error, ENODATA);
    }
}

TEST_F(PellixMount, ForkedFilesCarryTheirResourceForkAndFinderInfo) {
    struct Case {
        std::string name;
        std::vector<std::string> names;
        std::string finder;
        std::string resource;
    } cases[] = {
        // Stored type and creator are kept.
        {"Forked",
         {kFileType, kAuxType, kResourceFork, kFinderInfo, kTextEncoding, kCharset, kMimeType},
         finderInfo(fromArray(storedFinderInfo())),
         text(pattern(kForkedResource, 51))},
        // No stored type and creator: derived from the ProDOS types, the rest kept as stored.
        {"Forked.Derived",
         {kFileType, kAuxType, kResourceFork, kFinderInfo},
         "PS16pdos" + fromArray(untypedFinderInfo()).substr(8) + fromArray(extendedFinderInfo()),
         text(pattern(600, 53))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at(c.name);
        EXPECT_EQ(xattrNames(listXattr(path, 4096).value), withUserNames(c.names));
        EXPECT_EQ(value(path, kFinderInfo), c.finder);
        EXPECT_EQ(getXattr(path, std::string("user.") + kResourceFork, 0).error, ENODATA);

        XattrAnswer length = getXattr(path, kResourceFork, 0);
        EXPECT_EQ(length.length, static_cast<ssize_t>(c.resource.size()));
        EXPECT_EQ(value(path, kResourceFork), c.resource);
        XattrAnswer exact = getXattr(path, kResourceFork, c.resource.size());
        EXPECT_EQ(exact.value, c.resource);
        // No position exists here, so a part of the fork would pass for all of it.
        EXPECT_EQ(getXattr(path, kResourceFork, c.resource.size() - 1).error, ERANGE);
        EXPECT_EQ(getXattr(path, kResourceFork, 1).error, ERANGE);
    }
}

// The kernel carries at most 64 KiB in one attribute: the length asked with size 0 is cut to
// that, and a fork longer than that is refused with E2BIG rather than handed out cut short.
TEST_F(PellixMount, ResourceForkBeyondTheKernelLimit) {
    const std::string path = at("Forked.Big");
    XattrAnswer length = getXattr(path, kResourceFork, 0);
    ASSERT_EQ(length.error, 0);
    EXPECT_EQ(length.length, 65536);
    EXPECT_NE(mount->stderrText().find("prodos.ResourceFork 0 0 \n"), std::string::npos);
    EXPECT_EQ(getXattr(path, kResourceFork, 65536).error, E2BIG);
    EXPECT_EQ(getXattr(path, kResourceFork, 100).error, E2BIG);
    // Nor is it listed: a copying tool that meets a name it cannot read gives up on the file.
    EXPECT_EQ(listXattr(path, 4096).value.find(kResourceFork), std::string::npos);
    // Its other attributes are unaffected.
    EXPECT_EQ(value(path, kFileType), bytes({0x06}));
}

TEST_F(PellixMount, SizeProtocol) {
    const std::string text = at("Types/T.Text");
    struct Case {
        std::string what;
        XattrAnswer answer;
        ssize_t length;
        int error;
    } cases[] = {
        {"length of FinderInfo", getXattr(text, kFinderInfo, 0), 32, 0},
        {"FinderInfo in 16", getXattr(text, kFinderInfo, 16), -1, ERANGE},
        {"FinderInfo in 31", getXattr(text, kFinderInfo, 31), -1, ERANGE},
        {"FinderInfo in 32", getXattr(text, kFinderInfo, 32), 32, 0},
        {"FinderInfo in 1000", getXattr(text, kFinderInfo, 1000), 32, 0},
        {"length of charset", getXattr(text, kCharset, 0), 9, 0},
        {"charset in 8", getXattr(text, kCharset, 8), -1, ERANGE},
        {"AuxType in 1", getXattr(text, kAuxType, 1), -1, ERANGE},
        {"FileType in 1", getXattr(text, kFileType, 1), 1, 0},
        // Its own names, then the "user." copies of type, aux type and Finder information.
        {"length of the list", listXattr(text, 0), 103 + 21 + 20 + 26, 0},
        {"list in 10", listXattr(text, 10), -1, ERANGE},
        {"list exactly", listXattr(text, 103 + 21 + 20 + 26), 170, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer.length, c.length);
        EXPECT_EQ(c.answer.error, c.error);
    }
}

TEST_F(PellixMount, MissingAttributes) {
    struct Case {
        std::string path;
        std::string name;
    } cases[] = {
        {"", kFileType},
        {"Many", kFileType},
        {"Many", kFinderInfo},
        {"Types/T.Bin", "prodos.filetype"},
        {"Types/T.Bin", "PRODOS.FILETYPE"},
        {"Types/T.Bin", "user.other"},
        {"Types/T.Bin", kResourceFork},
        {"Types/T.Bin", kTextEncoding},
        {"Types/T.Bin", kMimeType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.name);
        for (size_t size : {0, 100}) {
            XattrAnswer a = getXattr(at(c.path), c.name, size);
            EXPECT_EQ(a.length, -1);
            EXPECT_EQ(a.error, ENODATA);
        }
    }
    for (const std::string& dir : {std::string(), std::string("Many")}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(listXattr(at(dir), 0).length, 0);
        XattrAnswer list = listXattr(at(dir), 100);
        EXPECT_EQ(list.length, 0);
        EXPECT_EQ(list.error, 0);
    }
}
