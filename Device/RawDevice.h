#ifndef PELLIX_DEVICE_RAWDEVICE_H
#define PELLIX_DEVICE_RAWDEVICE_H

#include "Device/BlockDevice.h"
#include "Device/TrackSector.h"
#include "File/File.h"

#include <cstdint>
#include <memory>

namespace Device {

// A disk or partition read and written in place with positioned system calls. The descriptor
// stays open for the device's lifetime.
class RawDevice : public BlockDevice {
public:
    RawDevice(const char* path, File::FileFlags flags);
    RawDevice(File& file, File::FileFlags flags);
    ~RawDevice() override;

    static std::shared_ptr<BlockDevice> Open(const char* path, File::FileFlags flags);

    void read(unsigned block, void* buffer) override;
    void write(unsigned block, const void* buffer) override;
    unsigned blocks() override { return _blocks; }
    bool mapped() override { return false; }
    bool readOnly() override { return _readOnly; }
    void sync() override;
    using BlockDevice::sync;

    virtual void read(TrackSector ts, void* buffer);
    virtual void write(TrackSector ts, const void* buffer);

    // The device's size in bytes.
    static uint64_t devSize(int fd);

private:
    void init(File::FileFlags flags);

    File _file;
    bool _readOnly;
    unsigned _blocks;
};

} // namespace Device

#endif
