#include "Device/DiskImage.h"

#include "Pellix/Exception.h"

#include <algorithm>

namespace Device {

// Until the derived constructor calls setAdaptor() and setBlocks(), read() and write() throw and
// blockData() returns null.
DiskImage::DiskImage(MappedFile* file) : _readOnly(file->readOnly()), _blocks(0) {
    _file.adopt(*file);
}

DiskImage::~DiskImage() = default;

void DiskImage::read(unsigned block, void* buffer) {
    if (block >= _blocks || !_adaptor)
        throw Pellix::Exception("DiskImage::read: Invalid block.");
    _adaptor->readBlock(block, buffer);
}

const unsigned char* DiskImage::blockData(unsigned block) {
    return block < _blocks && _adaptor ? _adaptor->blockData(block) : nullptr;
}

void DiskImage::write(unsigned block, const void* buffer) {
    if (block >= _blocks || !_adaptor)
        throw Pellix::Exception("DiskImage::write: Invalid block.");
    // The mapping of a read-only image has no write permission: storing into it would fault.
    if (_readOnly)
        throw Pellix::Exception("DiskImage::write: Read-only image.");
    if (block >= _reserved)
        reserve(_reserved == 0 ? _blocks : block + 1);
    _adaptor->writeBlock(block, buffer);
}

void DiskImage::reserve(unsigned blocks) {
    blocks = std::min(blocks, _blocks);
    if (_readOnly || blocks <= _reserved || !_adaptor)
        return;
    const unsigned char* end = _adaptor->end(blocks);
    const unsigned char* base = static_cast<const unsigned char*>(address());
    _file.reserve(end ? static_cast<size_t>(end - base) : length());
    _reserved = blocks;
}

void DiskImage::reserveAll() {
    if (_reserved == 0)
        reserve(_blocks);
}

void DiskImage::sync() {
    if (!_file.isValid())
        throw Pellix::Exception("DiskImage::sync: File not set.");
    _file.sync();
}

} // namespace Device
