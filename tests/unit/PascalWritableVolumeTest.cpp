#include "Pascal/PascalWritableVolume.h"
#include "FS/ReadResult.h"
#include "Pascal/Check.h"
#include "Pascal/PascalVolume.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/Thrown.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using Pascal::PascalWritableVolume;
using testsupport::errnoOf;
using testsupport::MemoryDevice;
using Tools::PascalBuilder;

namespace {

std::string readAll(FS::Volume& volume, FS::NodeId id) {
    std::unique_ptr<FS::OpenFile> file = volume.open(id);
    FS::ReadResult result;
    file->read(0, file->size() + 100, result);
    std::string out;
    for (const iovec& piece : result.pieces())
        out.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    return out;
}

void put(FS::Volume& volume, FS::NodeId id, uint64_t offset, const std::string& bytes) {
    ASSERT_EQ(volume.open(id)->write(offset, bytes.data(), bytes.size()), bytes.size());
}

} // namespace

// A text file is written where its reader shows it: each write lands at its offset in the
// decoded text, and the page format on the volume reads back the same text, also as the
// independent decoder sees it. A data file's gap reads as zeros.
TEST(PascalWritableVolume, WritesLandWhereTheReaderShowsThem) {
    auto device = MemoryDevice::Make(PascalBuilder("V", 280).build(), false);
    PascalWritableVolume volume(device);
    const FS::NodeId text = volume.create(FS::kRootId, "notes.text", 0644).id;
    std::string model;
    struct Write {
        uint64_t offset;
        std::string bytes;
    } writes[] = {
        {0, "program x;\n"},
        {11, "begin\n      writeln;\nend.\n"},
        {6, "Y"},     // over a byte in the middle
        {17, "    "}, // spaces into an indentation run
        {37, std::string(900, 'z') + "\n" + std::string(900, 'y') + "\n"}, // past a page
        {0, "(* head *)"},                                                 // over the first line
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.offset);
        put(volume, text, w.offset, w.bytes);
        if (model.size() < w.offset + w.bytes.size())
            model.resize(w.offset + w.bytes.size());
        model.replace(w.offset, w.bytes.size(), w.bytes);
        EXPECT_EQ(readAll(volume, text), model);
        EXPECT_EQ(volume.info(text).size, model.size());
    }
    // A gap, or a CR, is refused and nothing changes.
    EXPECT_EQ(errnoOf([&] { put(volume, text, model.size() + 1, "x"); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { put(volume, text, 0, "a\r"); }), EINVAL);
    EXPECT_EQ(readAll(volume, text), model);

    FS::NodeChanges shorter;
    shorter.size = 20;
    EXPECT_EQ(volume.setAttributes(text, shorter).size, 20u);
    EXPECT_EQ(readAll(volume, text), model.substr(0, 20));
    FS::NodeChanges longer;
    longer.size = 30;
    EXPECT_EQ(errnoOf([&] { volume.setAttributes(text, longer); }), EINVAL);

    const FS::NodeId data = volume.create(FS::kRootId, "BYTES", 0644).id;
    put(volume, data, 1000, "tail");
    EXPECT_EQ(readAll(volume, data), std::string(1000, '\0') + "tail");
    volume.sync();

    EXPECT_TRUE(Pascal::Check::Run(*device).sound());
    PascalWritableVolume again(device);
    auto listing = again.directory(FS::kRootId);
    ASSERT_EQ(listing->entries().size(), 2u);
    EXPECT_EQ(listing->entries()[0].name, "NOTES.TEXT");
    EXPECT_EQ(readAll(again, listing->entries()[0].id), model.substr(0, 20));
    std::string kind;
    ASSERT_TRUE(again.attribute(listing->entries()[1].id, "pascal.fileKind", &kind));
    EXPECT_EQ(kind, std::string(1, '\x05'));
}

TEST(PascalWritableVolume, KindsFromNames) {
    const struct {
        const char* name;
        unsigned kind;
    } cases[] = {{"A.TEXT", 3}, {"a.text", 3}, {"SYSTEM.CODE", 2}, {"TEXT", 5}, {"X.DATA", 5}};
    for (const auto& c : cases)
        EXPECT_EQ(PascalWritableVolume::KindFor(c.name), c.kind) << c.name;
}

// Only a sound volume on a device that can be written is served writable.
TEST(PascalWritableVolume, RefusesWhatItCannotChangeSafely) {
    PascalBuilder good("V", 280);
    good.addFile("A", 5, "a");
    EXPECT_EQ(errnoOf([&] { PascalWritableVolume(MemoryDevice::Make(good.build(), true)); }),
              EROFS);
    PascalBuilder twice("V", 280);
    twice.addFile("A", 5, "a");
    twice.addFile("a", 5, "b");
    const std::vector<uint8_t> image = twice.build();
    auto device = MemoryDevice::Make(image, false);
    EXPECT_EQ(errnoOf([&] { PascalWritableVolume volume(device); }), EROFS);
    EXPECT_EQ(device->bytes(), image);
}

// A create is whole or not at all: a text file with no room for its header page is not left
// behind.
TEST(PascalWritableVolume, ATextFileWithoutRoomIsNotMade) {
    PascalBuilder b("V", 8);
    b.addFile("A", 5, std::string(512, 'a')); // block 6; block 7 is the last free one
    auto device = MemoryDevice::Make(b.build(), false);
    PascalWritableVolume volume(device);
    EXPECT_EQ(errnoOf([&] { volume.create(FS::kRootId, "X.TEXT", 0644); }), ENOSPC);
    EXPECT_EQ(volume.directory(FS::kRootId)->entries().size(), 1u);
    EXPECT_EQ(volume.create(FS::kRootId, "X.DATA", 0644).size, 0u);
    EXPECT_TRUE(Pascal::Check::Run(*device).sound());
}

// An empty text file keeps a header page on the volume; taking another kind must not make
// that page show as the file's bytes.
TEST(PascalWritableVolume, EmptyTextTakingAnotherKindStaysEmpty) {
    auto device = MemoryDevice::Make(PascalBuilder("V", 280).build(), false);
    PascalWritableVolume volume(device);
    const FS::NodeId id = volume.create(FS::kRootId, "empty.text", 0644).id;
    ASSERT_EQ(volume.size(id), 0u);
    volume.setAttribute(id, Pascal::PascalVolume::kFileKindAttribute, std::string(1, '\2'), 0);
    EXPECT_EQ(volume.size(id), 0u);
    EXPECT_EQ(readAll(volume, id), "");
    EXPECT_TRUE(Pascal::Check::Run(*device).sound());
}
