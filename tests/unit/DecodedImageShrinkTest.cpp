// Images decoded or expanded when they open (WOZ captures, nibble files, the nibble data of a
// 2IMG, gzip files) read their file's mapping only then, and only through guarded copies: a file
// cut short after it was mapped fails the opening with EIO, never with a signal, and once open
// the image no longer needs the file at all.
#include "Device/BlockDevice.h"
#include "Device/GzipImage.h"
#include "Device/NibbleImage.h"
#include "Device/UniversalDiskImage.h"
#include "Device/WozImage.h"
#include "Endian/Endian.h"
#include "File/MappedFile.h"
#include "Pellix/Exception.h"
#include "support/Compression.h"
#include "support/Containers.h"
#include "support/TestData.h"
#include "tools/lib/WozBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using Device::BlockDevice;
using Bytes = std::vector<uint8_t>;
using testsupport::gzipOf;
using testsupport::TempDir;

namespace {

constexpr size_t kPage = 4096;

// 280 blocks unlike each other, so that a block served from the wrong place shows.
const Bytes& Volume() {
    static const Bytes volume = [] {
        Bytes v(280 * 512);
        uint32_t x = 88172645u;
        for (auto& c : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<uint8_t>(x);
        }
        return v;
    }();
    return volume;
}

// A 2IMG of format 2 around nibble tracks.
Bytes TwoIMG(const Bytes& nibbles) {
    Bytes out(64 + nibbles.size(), 0);
    std::memcpy(&out[0], "2IMGTEST", 8);
    LittleEndian::Write16(&out[8], 64);
    LittleEndian::Write16(&out[10], 1);
    LittleEndian::Write32(&out[12], Device::UniversalDiskImage::kNibbles);
    LittleEndian::Write32(&out[24], 64);
    LittleEndian::Write32(&out[28], static_cast<uint32_t>(nibbles.size()));
    std::copy(nibbles.begin(), nibbles.end(), out.begin() + 64);
    return out;
}

struct Kind {
    const char* name; // also the file's name
    Bytes bytes;
    unsigned type;
    // The container's own opening of a mapped file, as BlockDevice::Open calls it.
    std::function<void(MappedFile*)> open;
};

std::vector<Kind> Kinds() {
    Tools::WozBuilder w(Volume());
    auto woz = [](MappedFile* f) { Device::WozImage::Open(f); };
    auto nib = [](MappedFile* f) { Device::NibbleImage::Open(f); };
    auto twoImg = [](MappedFile* f) { Device::UniversalDiskImage::Open(f); };
    auto gz = [](MappedFile* f) { Device::GzipImage::Expand(f); };
    return {
        {"disk.woz", w.woz(1), Device::kImageTypeWOZ, woz},
        {"disk2.woz", w.woz(2), Device::kImageTypeWOZ, woz},
        {"disk.nib", w.nib(6656), Device::kImageTypeNibble, nib},
        {"disk.nb2", w.nib(6384), Device::kImageTypeNibble, nib},
        {"nibbles.2mg", TwoIMG(w.nib(6656)), Device::kImageType2IMG, twoImg},
        {"disk.po.gz", gzipOf(Volume()), Device::kImageTypeGzip, gz},
        {"disk.nib.gz", gzipOf(w.nib(6656)), Device::kImageTypeGzip, gz},
    };
}

void Cut(const std::string& path, size_t length) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0) << std::strerror(errno);
}

} // namespace

// The file mapped, then cut to a page, to half its length, to nothing: probing it says what it
// says and the container's opening fails, with EIO and the reason wherever the file still holds
// enough to be taken for its kind. A signal would end the test program.
TEST(DecodedImageShrink, CutAfterItWasMappedFailsTheOpening) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.name);
        ASSERT_GT(k.bytes.size(), 4 * kPage);
        const size_t half = k.bytes.size() / 2 / kPage * kPage;
        for (size_t cut : {kPage, half, size_t{0}}) {
            SCOPED_TRACE("cut to " + std::to_string(cut));
            TempDir dir;
            const std::string path = dir.file(k.name);
            testsupport::writeFile(path, k.bytes.data(), k.bytes.size());
            MappedFile mapped(path.c_str(), File::ReadOnly);
            ASSERT_EQ(mapped.length(), k.bytes.size());
            Cut(path, cut);

            testing::internal::CaptureStderr();
            BlockDevice::ImageType(&mapped, 0);
            try {
                k.open(&mapped);
                ADD_FAILURE() << "opened a file cut short";
            } catch (const Pellix::Exception& e) {
                if (cut > 0) {
                    EXPECT_EQ(e.error(), EIO) << e.what();
                    EXPECT_NE(std::string(e.what()).find("holds no data there"), std::string::npos)
                        << e.what();
                }
            }
            testing::internal::GetCapturedStderr();
        }
    }
}

// Once open, every block comes from the decoded or expanded copy: the file may go to nothing.
TEST(DecodedImageShrink, OpenImagesNeedTheirFileNoLonger) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string path = dir.file(k.name);
        testsupport::writeFile(path, k.bytes.data(), k.bytes.size());
        for (unsigned type : {k.type, 0u}) {
            SCOPED_TRACE(type == 0 ? "probed" : "named");
            testsupport::writeFile(path, k.bytes.data(), k.bytes.size());
            auto device = testsupport::openQuietly(path, type);
            ASSERT_TRUE(device);
            Cut(path, 0);
            {
                const Bytes volume = Volume();
                EXPECT_TRUE(testsupport::deviceBytes(*device) ==
                            std::string(volume.begin(), volume.end()));
            }
        }
    }
}

// gzip members one after another, the first ending just before, at and just after the end of
// a piece of the file read at once (64 KiB): where the next member's magic lies across the
// edge, it is read from the file rather than from what inflate was given.
TEST(DecodedImageShrink, GzipMembersAcrossTheEdgeOfARead) {
    const Bytes tail(3000, 0x5A);
    const Bytes second = gzipOf(tail);
    std::set<size_t> sizes;
    TempDir dir;
    const std::string path = dir.file("members.po.gz");
    // Stored (level 0) members grow by a byte for a byte of data, so a run of data lengths
    // gives a run of member lengths round the edge.
    for (size_t n = 65536 - 40; n < 65536; ++n) {
        Bytes data(Volume().begin(), Volume().begin() + static_cast<long>(n));
        Bytes file = gzipOf(data, 0);
        const size_t first = file.size();
        if (first < 65536 - 4 || first > 65536 + 2)
            continue;
        sizes.insert(first);
        SCOPED_TRACE("first member of " + std::to_string(first) + " bytes");
        file.insert(file.end(), second.begin(), second.end());
        testsupport::writeFile(path, file.data(), file.size());
        MappedFile in(path.c_str(), File::ReadOnly);
        std::unique_ptr<MappedFile> image = Device::GzipImage::Expand(&in);
        ASSERT_EQ(image->length(), n + tail.size());
        Bytes out(image->length());
        image->read(0, out.data(), out.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.begin() + static_cast<long>(n)));
    }
    // The sweep reached the edge from both sides.
    EXPECT_TRUE(sizes.count(65535) && sizes.count(65536) && sizes.count(65534))
        << "member lengths made: " << sizes.size();
}

// A WOZ file is copied whole before it is parsed; one larger than any capture can be is refused
// before the copy, whatever its header says (a sparse file here: nothing of it is on disk).
TEST(DecodedImageShrink, AWozFileLargerThanAnyCaptureIsNotCopied) {
    TempDir dir;
    const std::string path = dir.file("huge.woz");
    const Bytes head = Tools::WozBuilder(Volume()).woz(2);
    testsupport::writeFile(path, head.data(), head.size());
    Cut(path, static_cast<size_t>(Device::WozImage::kMaxFileLength) + 1);
    try {
        BlockDevice::Open(path.c_str(), File::ReadOnly, 0);
        ADD_FAILURE() << "opened a WOZ file past the bound";
    } catch (const Pellix::Exception& e) {
        EXPECT_EQ(e.error(), EFBIG) << e.what();
        EXPECT_NE(std::string(e.what()).find("WozImage::Open"), std::string::npos) << e.what();
    }
}
