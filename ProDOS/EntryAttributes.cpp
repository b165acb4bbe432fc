#include "ProDOS/EntryAttributes.h"

#include "Endian/Endian.h"
#include "ProDOS/FileTypes.h"

#include <cstring>

namespace ProDOS {

namespace {

constexpr char kTextEncodingValue[] = "MACINTOSH;0";
constexpr char kCharsetValue[] = "macintosh";

} // namespace

std::vector<std::string> EntryAttributes::Names(unsigned fileType, unsigned auxType, bool forked) {
    std::vector<std::string> names = {kFileType, kAuxType};
    if (forked)
        names.push_back(kResourceFork);
    names.push_back(kFinderInfo);
    if (IsTextFile(fileType, auxType)) {
        names.push_back(kTextEncoding);
        names.push_back(kCharset);
    }
    if (MimeType(fileType, auxType))
        names.push_back(kMimeType);
    return names;
}

std::optional<std::string> EntryAttributes::Value(std::string_view name, unsigned fileType,
                                                  unsigned auxType,
                                                  const uint8_t* storedFinderInfo) {
    if (name == kFileType)
        return std::string(1, static_cast<char>(fileType & 0xFF));
    // The aux type goes out low byte first whatever the host's own order: 0x2000 gives the bytes
    // 00 20.
    if (name == kAuxType) {
        uint8_t aux[2];
        LittleEndian::Write16(aux, 0, static_cast<uint16_t>(auxType));
        return std::string(reinterpret_cast<const char*>(aux), 2);
    }
    if (name == kTextEncoding || name == kCharset) {
        if (!IsTextFile(fileType, auxType))
            return std::nullopt;
        return name == kCharset ? std::string(kCharsetValue) : std::string(kTextEncodingValue);
    }
    if (name == kMimeType) {
        const char* mime = MimeType(fileType, auxType);
        if (!mime)
            return std::nullopt;
        return std::string(mime);
    }
    if (name == kFinderInfo) {
        uint8_t info[kFinderInfoSize] = {};
        if (storedFinderInfo)
            std::memcpy(info, storedFinderInfo, kFinderInfoSize);
        // FinderTypeCreator writes only these 8 bytes, so the other 24 stay as stored, or zero
        // when nothing was.
        static const uint8_t kNoTypeCreator[8] = {};
        if (std::memcmp(info, kNoTypeCreator, 8) == 0)
            FinderTypeCreator(info, fileType, auxType);
        return std::string(reinterpret_cast<const char*>(info), kFinderInfoSize);
    }
    return std::nullopt;
}

unsigned EntryAttributes::Permissions(unsigned access, bool directory) {
    unsigned mode = 0;
    if (access & 0x01)
        mode |= directory ? 0555 : 0444;
    if (access & 0x02)
        mode |= 0200;
    if (directory)
        mode |= 0111;
    return mode;
}

} // namespace ProDOS
