// What a daemon does with an image before anything is mounted: the partition it serves, the
// listing, and the refusal of an image that holds another file system.

#include "support/Compression.h"
#include "support/Containers.h"
#include "support/Mount.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include "Device/BlockDevice.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(Choosing, PartitionedImagesAreListedAndServedPartitionByPartition) {
    PELLIX_REQUIRE_FUSE();
    PELLIX_REQUIRE_TESTDATA();
    const std::string image = testDataPath("other/MultiPart.hdv");

    RunResult list = runProgram("pellix", {"--list", image});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("MultiPart.hdv: Apple partition map, 3 partitions and 5 DOS 3.3 "
                            "volumes inside them"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("Apple_PRODOS"), std::string::npos) << list.out;

    // Without --partition, the first ProDOS partition, saying so.
    Mount first("pellix", image);
    ASSERT_TRUE(first.mounted()) << first.stderrText();
    EXPECT_NE(first.stderrText().find("serving partition 1"), std::string::npos)
        << first.stderrText();
    EXPECT_EQ(first.unmount(), 0);

    TempDir mountPoint;
    RunResult hfs = runProgram("pellix", {"--partition=2", image, mountPoint.path()});
    EXPECT_EQ(hfs.status, 1);
    EXPECT_EQ(hfs.err, "pellix: partition 2 of MultiPart.hdv holds an HFS volume, not ProDOS: no "
                       "program of this package reads HFS\n");
    RunResult none = runProgram("pellix", {"--partition=9", image, mountPoint.path()});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("has no partition 9"), std::string::npos) << none.err;
}

// Every run here must end in a refusal, so the test does not ask for FUSE.
TEST(Choosing, EachDaemonSendsAnImageToTheDaemonThatReadsIt) {
    PELLIX_REQUIRE_TESTDATA();
    TempDir mountPoint;
    // A refusal ends in one of two ways: it names the daemon that reads the volume, or, as for
    // CP/M, says that no program of the package does.
    const struct {
        const char* daemon;
        const char* image;
        const char* line;
    } cases[] = {
        {"pellix", "other/new-init.do",
         "pellix: new-init.do holds a DOS 3.3 volume, not ProDOS: mount it with pellix_dos\n"},
        {"pellix", "pascal/Apple_Pascal1.po",
         "pellix: Apple_Pascal1.po holds an Apple Pascal volume, not ProDOS: mount it with "
         "pellix_pascal\n"},
        {"pellix_pascal", "prodos/simple-dir-test.po",
         "pellix_pascal: simple-dir-test.po holds a ProDOS volume, not Apple Pascal: mount it "
         "with pellix\n"},
        {"pellix", "other/cpm-users.po",
         "pellix: cpm-users.po holds a CP/M volume, not ProDOS: no program of this package reads "
         "CP/M\n"},
    };
    for (const auto& c : cases) {
        // A failed EXPECT does not stop the loop, so the trace tells which image it belongs to.
        SCOPED_TRACE(c.image);
        RunResult r = runProgram(c.daemon, {testDataPath(c.image), mountPoint.path()});
        EXPECT_EQ(r.status, 1);
        // The whole of stderr is compared, so an extra line or a changed word fails too.
        EXPECT_EQ(r.err, c.line);
    }
}

TEST(Choosing, ListingANibbleImageNamesItsBadSectors) {
    PELLIX_REQUIRE_TESTDATA();
    RunResult r = runProgram("pellix", {"--list", testDataPath("nib/dos33-master.nib")});
    // Finding no partition table is an ordinary result of a listing, not an error.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("no partition table"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out; // every sector was found
}

// A header decides over the name: a DiskCopy 4.2 image named as a DOS-order one, bare or in
// gzip, is served as what its header says.
TEST(Choosing, ADiskCopyImageNamedDSKIsServedByItsHeader) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    Tools::ProDOSBuilder b("Headed", 1600);
    b.addFile("README", "read by its header\r").fileType = 0x04;
    const std::string dc = dir.file("Headed.DSK");
    writeContainer(dc, Device::kImageTypeDC42, b.build(), "Headed");
    writeFile(dir.file("Headed.DSK.gz"), gzipOf(readFile(dc)));
    for (const char* name : {"Headed.DSK", "Headed.DSK.gz"}) {
        SCOPED_TRACE(name);
        Mount m("pellix", dir.file(name));
        ASSERT_TRUE(m.mounted()) << m.stderrText();
        EXPECT_EQ(readFile(m.file("README")), "read by its header\r");
        EXPECT_EQ(m.unmount(), 0);
    }
}
