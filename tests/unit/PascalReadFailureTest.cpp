#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <string>

using Tools::PascalBuilder;

// A volume header may claim more blocks than the device has, so files past the device's end
// load. Their reads fail, and keep failing: a text file whose later pages cannot be read must
// not be left with the size of the pages before them.
TEST(PascalReadFailure, TextPastTheDeviceEndFailsEveryTime) {
    PascalBuilder b("V", 280);
    b.headerVolumeBlocks = 400;
    b.addText("FINE.TEXT", "one\ntwo\n");
    // Pages at 276-277 and 278-279 lie on the device, the one at 280-281 does not.
    PascalBuilder::File& cut = b.addText("CUT.TEXT", std::string(900, 'x') + "\n");
    cut.firstBlock = 274;
    cut.lastBlock = 282;
    cut.lastByte = 512;
    auto volume = Pascal::VolumeEntry::Open(testsupport::MemoryDevice::Make(b.build(), true));
    auto fine = volume->fileAtIndex(0);
    auto broken = volume->fileAtIndex(1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_THROW(broken->fileSize(), Pellix::Exception);
        uint8_t buffer[64];
        EXPECT_THROW(broken->read(buffer, sizeof buffer, 0), Pellix::Exception);
        EXPECT_EQ(fine->fileSize(), 8u);
    }
}
