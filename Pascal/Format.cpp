#include "Pascal/Format.h"

#include "Device/BlockDevice.h"
#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace Pascal {

namespace {

constexpr unsigned kBlock = 512;
constexpr unsigned kUntyped = 0;

[[noreturn]] void fail(const std::string& message, int error) {
    throw Pellix::POSIXException(message, error);
}

unsigned blocksOf(size_t bytes) {
    return static_cast<unsigned>(std::max<size_t>(1, (bytes + kBlock - 1) / kBlock));
}

} // namespace

Format::SystemDisk Format::ReadSystem(std::shared_ptr<Device::BlockDevice> source,
                                      const std::vector<std::string>& systemFiles) {
    std::shared_ptr<VolumeEntry> volume;
    try {
        volume = VolumeEntry::Open(source);
    } catch (const Pellix::Exception&) {
        volume.reset();
    }
    if (!volume)
        fail("not an Apple Pascal volume", EINVAL);
    SystemDisk system;
    volume->readBlocks(0, 2, system.bootBlocks);
    if (std::all_of(system.bootBlocks, system.bootBlocks + kBlock,
                    [](unsigned char b) { return !b; }))
        fail("not a bootable Pascal disk: block 0 holds no boot loader", EINVAL);

    auto take = [&](const std::string& name, bool required) {
        std::shared_ptr<FileEntry> file = volume->fileByName(name.c_str());
        if (!file) {
            if (required)
                fail("not a bootable Pascal disk: no " + name, ENOENT);
            return;
        }
        const unsigned blocks = file->blocks();
        if (blocks == 0)
            fail(name + " holds no blocks", EINVAL);
        SystemDisk::File copy{file->name(), file->fileKind(), {}};
        copy.bytes.resize(size_t(blocks) * kBlock);
        volume->readBlocks(file->firstBlock(), blocks, copy.bytes.data());
        copy.bytes.resize(size_t(blocks - 1) * kBlock + std::min(file->lastByte(), kBlock));
        system.files.push_back(std::move(copy));
    };
    take("SYSTEM.APPLE", true);
    take("SYSTEM.PASCAL", true);
    const std::vector<std::string> optional{"SYSTEM.MISCINFO", "SYSTEM.CHARSET"};
    for (const std::string& name : systemFiles.empty() ? optional : systemFiles) {
        const bool taken =
            std::any_of(system.files.begin(), system.files.end(), [&](const auto& f) {
                return ::strcasecmp(f.name.c_str(), name.c_str()) == 0;
            });
        if (!taken)
            take(name, !systemFiles.empty());
    }
    return system;
}

void Format::InstallSystem(std::shared_ptr<Device::BlockDevice> device, const SystemDisk& system) {
    std::shared_ptr<VolumeEntry> volume = VolumeEntry::Open(device);
    if (!volume || volume->readOnly())
        fail("the new volume cannot be written", EROFS);
    unsigned needed = 0;
    for (const SystemDisk::File& file : system.files)
        needed += blocksOf(file.bytes.size());
    if (needed > volume->freeBlocks(false) || system.files.size() > VolumeEntry::kMaxFiles)
        fail("the system files need " + std::to_string(needed) + " blocks; the volume has " +
                 std::to_string(volume->freeBlocks(false)) + " free",
             ENOSPC);
    // The boot blocks belong to no file: the volume is sound with or without them.
    volume->writeBlocks(system.bootBlocks, 0, 2);
    for (const SystemDisk::File& file : system.files) {
        std::shared_ptr<FileEntry> entry =
            volume->create(file.name.c_str(), blocksOf(file.bytes.size()));
        if (!entry)
            fail("cannot create " + file.name, errno);
        // Written untyped, as bytes: a text file's pages are copied as they are, not encoded.
        if (entry->fileKind() != kUntyped)
            entry->setFileKind(kUntyped);
        if (!file.bytes.empty() &&
            entry->write(file.bytes.data(), static_cast<unsigned>(file.bytes.size()), 0) !=
                static_cast<int>(file.bytes.size()))
            fail("cannot write " + file.name, errno);
        entry->setFileKind(file.kind);
    }
    volume->sync();
}

} // namespace Pascal
