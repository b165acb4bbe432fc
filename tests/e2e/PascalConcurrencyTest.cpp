// Many threads reading and stat'ing the files of one mount at once. The daemon's session loop
// runs several threads; the volume, its block cache, the cached text sizes and the open-file
// table are shared by them. The daemon of the ThreadSanitizer tree (build-tsan, made by the test
// command) is used when it is there, so that any race among them is reported and fails the run.

#include "PascalVolume.h"

#include "Device/BlockDevice.h"
#include "Device/DOSOrderDiskImage.h"
#include "support/Mount.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace testsupport;

namespace {

std::string tsanDaemon() {
    const std::string path = std::string(PELLIX_SOURCE_DIR) + "/build-tsan/pellix_pascal";
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// The volume, written in DOS 3.3 sector order: such an image is read through the hashed block
// cache, whose buckets, counts and reuse list change on every block read.
std::map<std::string, pascaltest::Expected> makeVolume(const std::string& path) {
    const unsigned kDataKinds[] = {2, 5, 6, 7}; // every kind but text reads raw
    Tools::PascalBuilder b("BUSY", 280);
    std::map<std::string, pascaltest::Expected> files;
    for (unsigned i = 0; i < 6; ++i) {
        const std::string text = pascaltest::lines(4 + i * 3, 20 + i);
        const std::string name = "TEXT" + std::to_string(i) + ".TEXT";
        b.addText(name, text);
        files[name] = {text, 3};
        const std::string data = testsupport::patternString(3000 + i * 2049, 40 + i);
        const std::string dataName = "DATA" + std::to_string(i);
        const unsigned kind = kDataKinds[i % 4];
        b.addFile(dataName, kind, data);
        files[dataName] = {data, kind};
    }
    const std::vector<uint8_t> bytes = b.build();
    std::shared_ptr<Device::BlockDevice> device =
        Device::DOSOrderDiskImage::Create(path.c_str(), 280);
    for (unsigned block = 0; block < 280; ++block)
        device->write(block, bytes.data() + block * 512);
    device->sync();
    return files;
}

} // namespace

TEST(PascalConcurrency, ManyReadersSeeTheRightBytesWithoutRaces) {
    PELLIX_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("busy.do");
    const std::map<std::string, pascaltest::Expected> files = makeVolume(image);

    std::string daemon = tsanDaemon();
    if (daemon.empty()) {
        std::printf("no ThreadSanitizer build of pellix_pascal (build-tsan): the bytes are "
                    "checked, races are not looked for\n");
        daemon = "pellix_pascal";
    } else {
        // A report makes the daemon end with 66 instead of 0, whatever else happens.
        ::setenv("TSAN_OPTIONS", "exitcode=66:halt_on_error=0:history_size=4", 1);
    }
    Mount m(daemon, image, pascaltest::foreground());
    ASSERT_TRUE(m.mounted()) << m.stderrText();

    const std::vector<std::string> problems = pascaltest::readConcurrently(m.path(), files, 16, 6);
    for (const std::string& p : problems)
        ADD_FAILURE() << p;
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    EXPECT_EQ(m.stderrText().find("ThreadSanitizer"), std::string::npos) << m.stderrText();
}
