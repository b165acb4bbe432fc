#ifndef PELLIX_DEVICE_VOLUMECHOOSER_H
#define PELLIX_DEVICE_VOLUMECHOOSER_H

#include "Device/BlockDevice.h"
#include "Device/FileSignature.h"
#include "Device/FileSystemProbe.h"

#include <memory>
#include <string>
#include <vector>

namespace Device {

struct VolumeChoice {
    // What to serve: the image, one partition of it, or either seen in the other sector order
    // (a ProDOS or Pascal volume found only so; DOS 3.3 is always given as opened, since its
    // reader tries both orders). Null when refused.
    std::shared_ptr<BlockDevice> device;
    // The 1-based partition served; 0 for the whole image.
    unsigned partition = 0;
    // One line to print before serving when not empty: which partition was chosen, or that the
    // sectors are read in the other order.
    std::string notice;
    // One line to print when not empty, after which the daemon exits with status 1; or 255
    // when `damaged`: the image holds a volume of the daemon's own file system by its marks,
    // whose reader refuses it (the line says why).
    std::string refusal;
    bool damaged = false;
};

// What a daemon serves of an opened image, decided before anything is mounted: its own file
// system, found by the probe (whole, in one partition, or in the other sector order), or a
// refusal that says what the image holds and what to do with it. Every line starts with the
// program's name and names the image.
class VolumeChooser {
public:
    // `served` is the daemon's file system; `partition` the one asked for (1-based), 0 for none:
    // then the image itself, or the first partition holding `served`. `path` is the image file,
    // looked at when nothing was found (a nibble or WOZ image can pass as a block image); null
    // to skip that.
    static VolumeChoice Choose(const std::shared_ptr<BlockDevice>& image,
                               const std::string& program, const std::string& imageName,
                               FileSystem served, unsigned partition = 0,
                               const char* path = nullptr);

    // The line for a file no container opened: what it is (gzip, zip, bzip2, WOZ, nibble,
    // 13-sector, empty) and what to do with it; "" when it is of no kind known here, or when it
    // is of the kind of the container that refused it (`triedType`, 0 when the container was
    // found by probing): then it is damaged, and the container's own message stands.
    static std::string RefuseFile(const std::string& program, const std::string& imageName,
                                  const char* path, unsigned triedType = 0);
    static std::string RefuseFile(const std::string& program, const std::string& imageName,
                                  const FileIdentity& identity, unsigned triedType = 0);

    // The line for what the probe found in a volume's blocks (not a layout), "" when `served` is
    // among the findings. `identity` of the file, if known, names a file that holds nothing (a
    // decoded nibble or WOZ image, a gzip file).
    static std::string Refusal(const std::string& program, const std::string& imageName,
                               const std::vector<FileSystemFinding>& findings, FileSystem served,
                               const FileIdentity* identity = nullptr);

    // The file system a program of this package serves: pellix ProDOS, pellix_pascal Apple
    // Pascal, pellix_dos DOS 3.3; None for any other name.
    static FileSystem ServedBy(const std::string& program);
};

} // namespace Device

#endif
