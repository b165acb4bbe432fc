// pellix_collection over a made tree of images: every image directory serves what the daemon of
// its file system serves of that image, damaged images are files that say why, and volumes are
// closed under a low limit while a reader holds a file of one open.

#include "support/Compression.h"
#include "support/DiskFixtures.h"
#include "support/FsProbe.h"
#include "support/Json.h"
#include "support/Mount.h"
#include "support/Patterns.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "tools/lib/DOSBuilder.h"
#include "tools/lib/PascalBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include "Collection/ImageOpener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// What a walk of a mounted tree shows of each node, by path from the top.
std::map<std::string, std::string> treeOf(const std::string& top) {
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
        const std::string path = entry.path().string();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            tree[path.substr(top.size())] = "stat failed";
            continue;
        }
        std::string shown = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime);
        if (S_ISREG(st.st_mode))
            shown += " " + std::to_string(st.st_size) + " " + sha256Hex(readFile(path));
        for (const std::string& name : xattrNames(listXattr(path, 65536).value))
            shown += " " + name + "=" + getXattr(path, name, 65536).value;
        tree[path.substr(top.size())] = shown;
    }
    return tree;
}

// The tree the daemon of the volume's file system mounts of the image (or its partition): the
// first daemon that mounts it, in the order the collection prefers them.
std::map<std::string, std::string> servedAlone(const std::string& image, unsigned partition,
                                               std::string* daemon) {
    for (const char* program : {"pellix", "pellix_pascal", "pellix_dos"}) {
        Mount::Options options;
        options.args = {"-f"};
        if (partition)
            options.args.push_back("--partition=" + std::to_string(partition));
        Mount alone(program, image, options);
        if (!alone.mounted())
            continue;
        *daemon = program;
        return treeOf(alone.path());
    }
    return {};
}

// Each image of the collection, compared with its own daemon's mount.
void compareImage(const Mount& collection, const std::string& top, const std::string& relative) {
    SCOPED_TRACE(relative);
    const std::string image = top + "/" + relative;
    const std::string served = collection.file(relative);
    // A name no image goes by is never opened: the file as it is, with nothing to say.
    if (!Collection::ImageOpener::Candidate(relative)) {
        EXPECT_EQ(readFile(served), readFile(image));
        EXPECT_EQ(listXattr(served, 4096).length, 0);
        return;
    }
    Collection::ImageOpener::Opened opened = Collection::ImageOpener::Open(image);
    if (opened.kind == Collection::ImageOpener::Kind::Plain) {
        EXPECT_TRUE(fs::is_regular_file(served));
        EXPECT_EQ(readFile(served), readFile(image));
        EXPECT_EQ(getXattr(served, "user.pellix.error", 4096).value, opened.reason);
        return;
    }
    std::vector<unsigned> partitions = opened.partitions;
    if (partitions.empty())
        partitions.push_back(0);
    for (unsigned partition : partitions) {
        std::string daemon;
        const std::string inside = partition ? served + "/" + std::to_string(partition) : served;
        const std::map<std::string, std::string> alone = servedAlone(image, partition, &daemon);
        ASSERT_FALSE(daemon.empty()) << "no daemon mounts partition " << partition;
        EXPECT_EQ(treeOf(inside), alone) << daemon << " partition " << partition;
    }
}

struct MadeTree {
    TempDir dir;
    std::vector<std::string> images;
    MadeTree() {
        fs::create_directories(dir.file("Made/Deeper"));
        Tools::ProDOSBuilder prodos("Made", 280);
        prodos.addFile("Docs/ReadMe", "made\r").fileType = 0x04;
        prodos.addFile("Big", pattern(40000));
        add("Made/made.po", prodos.build());
        add("Made/Deeper/made.po.gz", gzipOf(prodos.build()));
        Tools::DOSBuilder dos(35);
        dos.addText("NOTES", "dos notes\n");
        dos.write(dir.file("Made/dos.do"));
        images.push_back("Made/dos.do");
        Tools::PascalBuilder pascal("PAS", 280);
        pascal.addText("HELLO.TEXT", "pascal\n");
        pascal.write(dir.file("Made/pascal.po"));
        images.push_back("Made/pascal.po");
        Tools::ProDOSBuilder second("Second", 280);
        second.addFile("B", "second\r");
        add("Made/card.hdv", apmImage({{"Apple_PRODOS", "One", prodos.build()},
                                       {"Apple_PRODOS", "Two", second.build()}}));
        writeFile(dir.file("Made/damaged.dsk"), std::string(1000, 'x'));
        images.push_back("Made/damaged.dsk");
        // Every shared image, as a link, where they are.
        if (!testDataDir().empty()) {
            for (const Json& entry : manifest().items()) {
                const std::string relative = "shared/" + entry["image"].asString();
                fs::create_directories(fs::path(dir.file(relative)).parent_path());
                fs::create_symlink(testDataPath(entry["image"].asString()), dir.file(relative));
                images.push_back(relative);
            }
        }
    }
    void add(const std::string& relative, const std::vector<uint8_t>& bytes) {
        writeFile(dir.file(relative), bytes.data(), bytes.size());
        images.push_back(relative);
    }
};

Mount::Options foreground(std::vector<std::string> more = {}) {
    Mount::Options options;
    options.args = {"-f"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    return options;
}

} // namespace

TEST(CollectionMount, EveryImageServesWhatItsOwnDaemonServes) {
    PELLIX_REQUIRE_FUSE();
    MadeTree made;
    Mount collection("pellix_collection", made.dir.path(), foreground());
    ASSERT_TRUE(collection.mounted()) << collection.stderrText();
    for (const std::string& image : made.images)
        compareImage(collection, made.dir.path(), image);
    EXPECT_TRUE(fs::is_directory(collection.file("Made/Deeper")));
    EXPECT_EQ(collection.unmount(), 0);
}

TEST(CollectionMount, TheNapsViewComposesOverTheCollection) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::ProDOSBuilder prodos("Typed", 280);
    prodos.addFile("Text", "typed\r").fileType = 0x04;
    const std::vector<uint8_t> disk = prodos.build();
    writeFile(dir.file("typed.po"), disk.data(), disk.size());
    Mount collection("pellix_collection", dir.path(), foreground({"-o", "naps"}));
    ASSERT_TRUE(collection.mounted()) << collection.stderrText();
    Mount alone("pellix", dir.file("typed.po"), foreground({"-o", "naps"}));
    ASSERT_TRUE(alone.mounted()) << alone.stderrText();
    EXPECT_EQ(treeOf(collection.file("typed.po")), treeOf(alone.path()));
    EXPECT_EQ(readFile(collection.file("typed.po/Text#040000")), "typed\r");
}

TEST(CollectionMount, VolumesAreClosedUnderALowLimitWhileAReaderHoldsOne) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) {
        Tools::ProDOSBuilder prodos(name, 280);
        prodos.addFile("Data", pattern(20000, name[0]));
        const std::vector<uint8_t> disk = prodos.build();
        writeFile(dir.file(std::string(name) + ".po"), disk.data(), disk.size());
    }
    Mount collection("pellix_collection", dir.path(), foreground({"--max-volumes=1"}));
    ASSERT_TRUE(collection.mounted()) << collection.stderrText();
    // Which images the daemon has open: each open volume maps its image.
    const auto mapped = [&](const std::string& name) {
        std::ifstream maps("/proc/" + std::to_string(collection.pid()) + "/maps");
        const std::string suffix = "/" + name + ".po";
        for (std::string line; std::getline(maps, line);)
            if (line.size() >= suffix.size() &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        return false;
    };
    const int held = ::open(collection.file("a.po/Data").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    EXPECT_EQ(readFile(collection.file("b.po/Data")), patternString(20000, 'b'));
    EXPECT_EQ(readFile(collection.file("c.po/Data")), patternString(20000, 'c'));
    EXPECT_TRUE(mapped("a"));
    EXPECT_FALSE(mapped("b"));
    std::string bytes(20000, '\0');
    EXPECT_EQ(::pread(held, bytes.data(), bytes.size(), 0), 20000);
    EXPECT_EQ(bytes, patternString(20000, 'a'));
    ::close(held);
    EXPECT_EQ(collection.unmount(), 0);
}

// A limit is a whole number that the daemon can hold: one whose bytes would wrap is refused
// before anything is mounted, as 0 and words are.
TEST(CollectionMount, LimitsItCannotHoldAreRefused) {
    TempDir dir, mountPoint;
    for (const char* option :
         {"--max-memory=0", "--max-memory=17592186044416", "--max-memory=99999999999999999999",
          "--max-volumes=-1", "--max-volumes=many"}) {
        SCOPED_TRACE(option);
        const RunResult r =
            runProgram("pellix_collection", {option, dir.path(), mountPoint.path()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("takes a whole number from 1 to "), std::string::npos) << r.err;
    }
}
