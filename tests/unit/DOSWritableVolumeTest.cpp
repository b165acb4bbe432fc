// A DOS 3.3 volume that can change, through the file-system-neutral interface: what is written
// under each type reads back the same (here and from the disk opened afresh), types come from
// names and attributes, and what DOS cannot hold is refused with nothing changed.
#include "DOS/DOSWritableVolume.h"
#include "DOS/Check.h"
#include "DOS/DOSVolume.h"
#include "FS/ReadResult.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/Thrown.h"
#include "tools/lib/DOSBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/xattr.h>

using DOS::DOSWritableVolume;
using testsupport::errnoOf;
using testsupport::MemoryDevice;

namespace {

struct Fixture {
    std::shared_ptr<MemoryDevice> device;
    std::unique_ptr<DOSWritableVolume> volume;

    Fixture() {
        Tools::DOSBuilder b(35);
        b.addText("NOTES", "one\ntwo\n");
        b.addBinary("LOCKED", 0x0300, "xyz").locked = true;
        device = MemoryDevice::Make(b.buildProDOSOrder(), false);
        volume = std::make_unique<DOSWritableVolume>(device);
    }

    FS::NodeId id(const std::string& name) {
        auto found = volume->lookup(FS::kRootId, name);
        if (!found)
            throw Pellix::POSIXException("no " + name, ENOENT);
        return found->id;
    }
    std::string put(const std::string& name, const std::string& bytes) {
        const FS::NodeInfo made = volume->create(FS::kRootId, name, 0644);
        auto file = volume->open(made.id);
        EXPECT_EQ(file->write(0, bytes.data(), bytes.size()), bytes.size());
        return read(made.id);
    }
    std::string read(FS::NodeId id) {
        auto file = volume->open(id);
        FS::ReadResult result;
        file->read(0, static_cast<size_t>(file->size()) + 10, result);
        return result.bytes();
    }
    std::string attribute(const std::string& name, const char* attribute) {
        std::string value;
        volume->attribute(id(name), attribute, &value);
        return value;
    }
    // The disk as the read-only volume sees it afresh.
    std::string readBack(const std::string& name) {
        DOS::DOSVolume fresh(MemoryDevice::Make(device->bytes()), time_t(0));
        auto found = fresh.lookup(FS::kRootId, name);
        EXPECT_TRUE(found) << name;
        auto file = fresh.open(found->id);
        FS::ReadResult result;
        file->read(0, static_cast<size_t>(file->size()) + 10, result);
        return result.bytes();
    }
    bool sound() {
        return DOS::Check::Run(*DOS::Disk::Open(MemoryDevice::Make(device->bytes()))).sound();
    }
};

TEST(DOSWritableVolume, EachTypeReadsBackWhatWasWritten) {
    Fixture f;
    const std::string program = testsupport::patternString(3000, 2);
    const struct {
        const char* create; // the name asked for
        const char* name;   // the name stored
        std::string bytes;
        const char* letter;
        unsigned aux;
    } cases[] = {
        {"PLAIN", "PLAIN", program, "B", 0x2000},
        {"LOADER#060803", "LOADER", program, "B", 0x0803},
        {"README#040000", "README", "line one\nline two\n", "T", 0},
        {"HELLO#fc0801", "HELLO", std::string("\x0a\x08\x0a\x00\xba\x22", 6), "A", 0x0801},
        {"INT#fa0000", "INT", "integer", "I", 0},
        {"SYS#f20000", "SYS", std::string(512, 's'), "S", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create);
        EXPECT_EQ(f.put(c.create, c.bytes), c.bytes);
        EXPECT_EQ(f.readBack(c.name), c.bytes);
        EXPECT_EQ(f.attribute(c.name, "dos.FileType"), c.letter);
        const std::string aux = f.attribute(c.name, "prodos.AuxType");
        EXPECT_EQ(unsigned(uint8_t(aux[0])) | unsigned(uint8_t(aux[1])) << 8, c.aux);
        // The typed name finds the file; other types do not.
        EXPECT_TRUE(f.volume->lookup(FS::kRootId, c.create));
        EXPECT_FALSE(f.volume->lookup(FS::kRootId, std::string(c.name) + "#ff0000"));
    }
    // A text file's bytes as DOS keeps them: CR for LF, high bits set.
    auto disk = DOS::Disk::Open(MemoryDevice::Make(f.device->bytes()));
    for (const DOS::FileEntry& file : disk->files())
        if (file.name() == "README") {
            const std::vector<uint8_t> raw = disk->readRaw(file);
            EXPECT_EQ(raw[0], 'l' | 0x80);
            EXPECT_EQ(raw[8], '\r' | 0x80);
        }
    EXPECT_TRUE(f.sound());
}

TEST(DOSWritableVolume, AChangedTypeKeepsTheContent) {
    Fixture f;
    f.put("DATA", "plain words\n");
    const FS::NodeId id = f.id("DATA");
    f.volume->setAttribute(id, "dos.FileType", "T", 0);
    EXPECT_EQ(f.read(id), "plain words\n");
    EXPECT_EQ(f.readBack("DATA"), "plain words\n");
    // Back to B through its ProDOS type, then a load address.
    f.volume->setAttribute(id, "prodos.FileType", std::string(1, '\x06'), 0);
    f.volume->setAttribute(id, "prodos.AuxType", std::string("\x00\x40", 2), 0);
    EXPECT_EQ(f.attribute("DATA", "prodos.AuxType"), std::string("\x00\x40", 2));
    EXPECT_EQ(f.readBack("DATA"), "plain words\n");
    // A rename to a typed name retypes it too.
    f.volume->rename(FS::kRootId, "DATA", FS::kRootId, "TEXT#040000");
    EXPECT_EQ(f.attribute("TEXT", "dos.FileType"), "T");
    EXPECT_EQ(f.readBack("TEXT"), "plain words\n");
    EXPECT_TRUE(f.sound());
}

TEST(DOSWritableVolume, WhatDOSCannotHoldIsRefusedWithNothingChanged) {
    Fixture f;
    f.put("TEXT#040000", "ok\n");
    // A B file whose bytes cannot be text.
    f.put("BIN", "b\r");
    const FS::NodeId text = f.id("TEXT");
    const FS::NodeId bin = f.id("BIN");
    const FS::NodeId locked = f.id("LOCKED");
    auto write = [&](FS::NodeId id, const std::string& bytes, uint64_t at = 0) {
        return [&, id, bytes, at] { f.volume->open(id)->write(at, bytes.data(), bytes.size()); };
    };
    const struct {
        const char* what;
        int error;
        std::function<void()> change;
    } cases[] = {
        {"a CR in text", EINVAL, write(text, "a\rb")},
        {"a high byte in text", EINVAL, write(text, "caf\xc3\xa9")},
        {"text ending in a zero", EINVAL,
         [&] {
             f.volume->setAttributes(text, FS::NodeChanges{20, {}, {}});
         }},
        {"a B file past 65,535 bytes", EFBIG, write(bin, "x", 65535)},
        {"bytes text cannot hold as type T", EINVAL,
         [&] { f.volume->setAttribute(bin, "dos.FileType", "T", 0); }},
        {"an unknown letter", EINVAL, [&] { f.volume->setAttribute(bin, "dos.FileType", "Z", 0); }},
        {"an aux type on text", EINVAL,
         [&] { f.volume->setAttribute(text, "prodos.AuxType", std::string("\x01\x00", 2), 0); }},
        {"a ProDOS type DOS lacks", EINVAL,
         [&] { f.volume->create(FS::kRootId, "X#ff0000", 0644); }},
        {"a name taken", EEXIST, [&] { f.volume->create(FS::kRootId, "NOTES", 0644); }},
        {"a name too long", ENAMETOOLONG,
         [&] { f.volume->create(FS::kRootId, std::string(31, 'N'), 0644); }},
        {"a name DOS cannot hold", EINVAL, [&] { f.volume->create(FS::kRootId, "9LIVES", 0644); }},
        {"writing a locked file", EACCES, write(locked, "no")},
        {"removing a locked file", EPERM, [&] { f.volume->unlink(FS::kRootId, "LOCKED"); }},
        {"renaming a locked file", EPERM,
         [&] { f.volume->rename(FS::kRootId, "LOCKED", FS::kRootId, "FREE"); }},
        {"replacing a locked file", EPERM,
         [&] { f.volume->rename(FS::kRootId, "NOTES", FS::kRootId, "LOCKED"); }},
        {"an attribute DOS has not", ENOTSUP,
         [&] { f.volume->setAttribute(bin, "user.x", "1", 0); }},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> before = f.device->bytes();
        EXPECT_EQ(errnoOf(c.change), c.error) << c.what;
        EXPECT_TRUE(f.device->bytes() == before) << c.what;
    }
    EXPECT_TRUE(f.sound());
}

TEST(DOSWritableVolume, LocksNumbersAndRemovals) {
    Fixture f;
    f.put("FILE", "one");
    const FS::NodeId first = f.id("FILE");
    f.volume->setAttributes(first, FS::NodeChanges{{}, 0444, {}});
    EXPECT_EQ(f.attribute("FILE", "dos.Locked"), "1");
    EXPECT_EQ(f.volume->info(first).permissions, 0444u);
    f.volume->setAttributes(first, FS::NodeChanges{{}, 0644, {}});
    EXPECT_EQ(f.volume->info(first).permissions, 0644u);
    // A file made where one was removed has a number of its own.
    f.volume->unlink(FS::kRootId, "FILE");
    EXPECT_EQ(errnoOf([&] { f.volume->info(first); }), ENOENT);
    f.put("AGAIN", "two");
    EXPECT_NE(f.id("AGAIN"), first);
    EXPECT_EQ(f.id("AGAIN") & 0xFFFFFFFF, first & 0xFFFFFFFF);
    // Rename over another file replaces it.
    f.volume->rename(FS::kRootId, "AGAIN", FS::kRootId, "NOTES");
    EXPECT_EQ(f.readBack("NOTES"), "two");
    EXPECT_FALSE(f.volume->lookup(FS::kRootId, "AGAIN"));
    {
        auto open = f.volume->open(f.id("NOTES"));
        // Removed while open, the file answers its opener ENOENT, whatever takes its sectors.
        f.volume->unlink(FS::kRootId, "NOTES");
        f.put("TAKER", std::string(2000, 't'));
        FS::ReadResult result;
        EXPECT_EQ(errnoOf([&] { open->read(0, 10, result); }), ENOENT);
        EXPECT_EQ(errnoOf([&] { open->write(0, "x", 1); }), ENOENT);
    }
    EXPECT_TRUE(f.sound());
}

} // namespace
