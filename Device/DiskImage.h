#ifndef PELLIX_DEVICE_DISKIMAGE_H
#define PELLIX_DEVICE_DISKIMAGE_H

#include "Device/Adaptor.h"
#include "Device/BlockDevice.h"
#include "File/MappedFile.h"

#include <memory>

namespace Device {

// Base of every container that lives in an ordinary file: the whole file stays mapped and an
// adaptor finds each block inside the mapping.
class DiskImage : public BlockDevice {
public:
    ~DiskImage() override;

    void read(unsigned block, void* buffer) override;
    void write(unsigned block, const void* buffer) override;
    const unsigned char* blockData(unsigned block) override;
    unsigned blocks() override { return _blocks; }
    bool readOnly() override { return _readOnly; }
    void sync() override;
    void reserve(unsigned blocks) override;
    void reserveAll() override;

protected:
    explicit DiskImage(MappedFile* file);

    void setBlocks(unsigned count) { _blocks = count; }
    void setAdaptor(Adaptor* adaptor) { _adaptor.reset(adaptor); }
    void* address() const { return _file.address(); }
    size_t length() const { return _file.length(); }
    MappedFile* file() { return &_file; }

private:
    MappedFile _file;
    std::unique_ptr<Adaptor> _adaptor;
    bool _readOnly;
    unsigned _blocks;
    unsigned _reserved = 0; // blocks [0, _reserved) have their room on the host disk
};

} // namespace Device

#endif
