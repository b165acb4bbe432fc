/*
 * Base behaviour for images kept in a mapped file: block calls are checked here, then passed to
 * the adaptor the derived class installed, while sync goes to the mapping itself.
 */
#include "Device/DiskImage.h"

#include "Pellix/Exception.h"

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
    _adaptor->writeBlock(block, buffer);
}

void DiskImage::sync() {
    if (!_file.isValid())
        throw Pellix::Exception("DiskImage::sync: File not set.");
    _file.sync();
}

} // namespace Device
