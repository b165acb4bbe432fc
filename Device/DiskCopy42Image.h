#ifndef PELLIX_DEVICE_DISKCOPY42IMAGE_H
#define PELLIX_DEVICE_DISKCOPY42IMAGE_H

#include "Device/DiskImage.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace Device {

// A DiskCopy 4.2 file: an 84-byte big-endian header holding a checksum of the data, then the
// blocks in ProDOS order. The checksum is brought up to date when an image changed since it was
// last made right is synced, and when it closes; a sync with no change since costs no sum.
class DiskCopy42Image : public DiskImage {
public:
    explicit DiskCopy42Image(MappedFile* file);
    ~DiskCopy42Image() override;

    static bool Validate(MappedFile* file, const std::nothrow_t&);
    static bool Validate(MappedFile* file);
    static std::shared_ptr<BlockDevice> Open(MappedFile* file);
    static std::shared_ptr<BlockDevice> Create(const char* path, unsigned long blocks);
    static std::shared_ptr<BlockDevice> Create(const char* path, unsigned long blocks,
                                               const char* name);

    static uint32_t Checksum(const void* data, unsigned long length);
    // The same sum of `length` bytes at `offset` of a mapped file, read through MappedMemory
    // (EIO when the file no longer holds them).
    static uint32_t Checksum(const MappedFile& file, size_t offset, unsigned long length);

    void write(unsigned block, const void* buffer) override;
    // Brings the checksum up to date before the image reaches the disk, so that a synced
    // image is whole whatever happens next.
    void sync() override;
    // A cache that tells the image of the blocks it changes (they go past write()).
    std::shared_ptr<BlockCache> createBlockCache() override;

    // A block changed since the checksum was last made right: the next sync sums the data
    // again. Called once the change is in the mapping.
    void noteChange() { _changed.store(true); }

    static constexpr unsigned kHeaderLength = 84;

private:
    static bool Validate(const MappedFile& file, const unsigned char* header);
    void updateChecksum();
    // The checksum made right and synced, if a change was noted; the note stays when it fails.
    void settleChecksum();

    std::atomic<bool> _changed;
    // One sum at a time: a sum made earlier must not be written over a later one, and a sync
    // that finds nothing changed waits for a sum already under way to reach the disk.
    std::mutex _settling;
};

} // namespace Device

#endif
