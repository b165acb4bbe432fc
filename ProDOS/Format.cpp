#include "ProDOS/Format.h"

#include "Device/BlockDevice.h"
#include "Endian/Endian.h"
#include "Pellix/Exception.h"
#include "ProDOS/DateTime.h"
#include "ProDOS/EntryRecord.h"
#include "ProDOS/FileName.h"
#include "ProDOS/StorageType.h"
#include "ProDOS/VolumeWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ProDOS {

namespace {

constexpr unsigned kBlock = 512;
constexpr unsigned kBitsPerBlock = 4096;
constexpr unsigned kDirectoryBlocks = 4;
constexpr unsigned kSystemType = 0xFF;

[[noreturn]] void fail(const std::string& message, int error) {
    throw Pellix::POSIXException(message, error);
}

void writeStamp(uint8_t* p, time_t t) {
    DateTime stamp(t);
    LittleEndian::Write16(p, static_cast<unsigned short>(stamp.date()));
    LittleEndian::Write16(p + 2, static_cast<unsigned short>(stamp.time()));
}

// The blocks a file of `size` bytes takes as a seedling, sapling or tree, index blocks included.
unsigned fileBlocks(size_t size) {
    const unsigned data =
        std::max<unsigned>(1, static_cast<unsigned>((size + kBlock - 1) / kBlock));
    if (data == 1)
        return 1;
    if (data <= 256)
        return data + 1;
    return data + (data + 255) / 256 + 1;
}

} // namespace

unsigned Format::StructureBlocks(unsigned blocks) {
    return kBitmapBlock + (blocks + kBitsPerBlock - 1) / kBitsPerBlock;
}

void Format::Validate(const std::string& name, unsigned blocks) {
    if (int error = FileName::Test(name))
        fail("'" + name + "' is not a ProDOS volume name (1 to 15 letters, digits and periods, " +
                 "a letter first)",
             error == ENAMETOOLONG ? EINVAL : error);
    if (blocks > kMaxBlocks || blocks <= StructureBlocks(blocks))
        fail("a ProDOS volume has " + std::to_string(StructureBlocks(8) + 1) + " to " +
                 std::to_string(kMaxBlocks) + " blocks, not " + std::to_string(blocks),
             EINVAL);
}

void Format::Volume(Device::BlockDevice& device, const std::string& name, unsigned blocks,
                    time_t now) {
    Validate(name, blocks);
    if (blocks > device.blocks())
        fail("the device has " + std::to_string(device.blocks()) + " blocks, fewer than " +
                 std::to_string(blocks),
             ENOSPC);
    if (device.readOnly())
        fail("the device is read-only", EROFS);
    const unsigned structures = StructureBlocks(blocks);
    uint8_t block[kBlock];

    // The bit map first and the volume header last: until the header is there, nothing reads
    // the blocks as a ProDOS volume.
    for (unsigned b = kBitmapBlock; b < structures; ++b) {
        std::memset(block, 0, sizeof block);
        for (unsigned bit = 0; bit < kBitsPerBlock; ++bit) {
            const unsigned n = (b - kBitmapBlock) * kBitsPerBlock + bit;
            if (n >= structures && n < blocks)
                block[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
        }
        device.write(b, block);
    }
    for (unsigned b = 2 + kDirectoryBlocks - 1; b >= 2; --b) {
        std::memset(block, 0, sizeof block);
        LittleEndian::Write16(block, 0, static_cast<unsigned short>(b == 2 ? 0 : b - 1));
        LittleEndian::Write16(
            block, 2, static_cast<unsigned short>(b + 1 < 2 + kDirectoryBlocks ? b + 1 : 0));
        if (b == 2) {
            uint8_t* h = block + 4;
            const std::string stored = FileName::Stored(name);
            h[0] = static_cast<uint8_t>(kVolumeHeader << 4 | stored.size());
            std::memcpy(h + 1, stored.data(), stored.size());
            // GS/OS keeps the volume's modification date and its name's case here.
            writeStamp(h + 0x12, now);
            LittleEndian::Write16(h, 0x16, static_cast<unsigned short>(FileName::CaseWord(name)));
            writeStamp(h + 0x18, now);
            h[0x1E] = 0xC3;
            h[0x1F] = EntryRecord::kLength;
            h[0x20] = kBlock / EntryRecord::kLength;
            LittleEndian::Write16(h, 0x23, kBitmapBlock);
            LittleEndian::Write16(h, 0x25, static_cast<unsigned short>(blocks));
        }
        device.write(b, block);
    }
    std::memset(block, 0, sizeof block);
    device.write(0, block);
    device.write(1, block);
    device.sync();
}

bool Format::IsVolume(Device::BlockDevice& device) {
    if (device.blocks() <= 2)
        return false;
    uint8_t block[kBlock];
    device.read(2, block);
    return LittleEndian::Read16(block, 0) == 0 && (block[4] >> 4) == kVolumeHeader;
}

Format::SystemDisk Format::ReadSystem(std::shared_ptr<Device::BlockDevice> source,
                                      const std::vector<std::string>& systemFiles) {
    if (!IsVolume(*source))
        fail("not a ProDOS volume (no volume directory in block 2)", EINVAL);
    VolumeWriter volume(source);
    if (!volume.openingCheck().sound())
        fail("its ProDOS volume has problems (see pellix --check); not copied from", EINVAL);

    SystemDisk system;
    source->read(0, system.bootBlocks);
    source->read(1, system.bootBlocks + kBlock);
    if (std::all_of(system.bootBlocks, system.bootBlocks + kBlock, [](uint8_t b) { return !b; }))
        fail("not a bootable ProDOS disk: block 0 holds no boot loader", EINVAL);

    auto take = [&](const std::string& name, bool required) {
        std::optional<EntryInfo> entry = volume.lookup(VolumeWriter::kVolumeDirectory, name);
        if (!entry) {
            if (required)
                fail("not a bootable ProDOS disk: no " + name + " in its volume directory", ENOENT);
            return;
        }
        if (entry->isDirectory || entry->hasResourceFork)
            fail(name + " is not a plain file", EINVAL);
        SystemDisk::File file{entry->name,
                              entry->fileType,
                              entry->auxType,
                              entry->access,
                              entry->created,
                              entry->modified,
                              {}};
        file.data.resize(entry->dataEof);
        if (volume.read(entry->address, VolumeWriter::kDataFork, 0, file.data.data(),
                        file.data.size()) != file.data.size())
            fail(name + " cannot be read whole", EIO);
        system.files.push_back(std::move(file));
    };
    take("PRODOS", true);
    if (system.files.front().fileType != kSystemType)
        fail("not a bootable ProDOS disk: PRODOS is not a system file", EINVAL);
    if (systemFiles.empty())
        take("BASIC.SYSTEM", false);
    for (const std::string& name : systemFiles)
        if (!FileName::Same(name, "PRODOS"))
            take(name, true);
    return system;
}

void Format::InstallSystem(std::shared_ptr<Device::BlockDevice> device, const SystemDisk& system) {
    VolumeWriter volume(device);
    if (!volume.writable())
        fail("the new volume cannot be written", EROFS);
    uint64_t needed = 0;
    for (const SystemDisk::File& file : system.files)
        needed += fileBlocks(file.data.size());
    if (needed > volume.freeBlocks())
        fail("the system files need " + std::to_string(needed) + " blocks; the volume has " +
                 std::to_string(volume.freeBlocks()) + " free",
             ENOSPC);
    // The boot blocks belong to no file: the volume is sound with or without them.
    device->write(0, system.bootBlocks);
    device->write(1, system.bootBlocks + kBlock);
    for (const SystemDisk::File& file : system.files) {
        NewEntry attributes;
        attributes.fileType = file.fileType;
        attributes.auxType = file.auxType;
        // Written first, locked after: the source's access may forbid the write.
        attributes.access = 0xE3;
        // 0: the source stored no date, and the new file is dated now.
        if (file.created)
            attributes.created = file.created;
        if (file.modified)
            attributes.modified = file.modified;
        EntryInfo entry = volume.create(VolumeWriter::kVolumeDirectory, file.name, attributes);
        if (volume.write(entry.address, VolumeWriter::kDataFork, 0, file.data.data(),
                         file.data.size()) != file.data.size())
            fail("no room for " + file.name, ENOSPC);
        // The write dated the file now; the copy keeps the source's dates and access.
        Metadata kept;
        kept.access = file.access;
        if (file.modified)
            kept.modified = file.modified;
        volume.setMetadata(entry.address, kept);
    }
    volume.sync();
}

} // namespace ProDOS
