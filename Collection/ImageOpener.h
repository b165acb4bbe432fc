#ifndef PELLIX_COLLECTION_IMAGEOPENER_H
#define PELLIX_COLLECTION_IMAGEOPENER_H

#include "FS/Volume.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Collection {

// What one file of a collection holds, found as the single-image daemons find it: the container
// its name or header gives, then the layout of several volumes or the one volume the probe finds,
// served by the engine of its file system (ProDOS first, then Apple Pascal, then DOS 3.3 where a
// disk holds more than one).
class ImageOpener {
public:
    enum class Kind {
        Plain,  // no volume served here: shown as the file it is, `reason` saying why
        Volume, // one volume: `volume`
        Layout, // several: `partitions` are the numbers of those served
    };

    struct Opened {
        Kind kind = Kind::Plain;
        std::string reason;
        std::unique_ptr<FS::Volume> volume;
        // What the open volume keeps in memory, roughly: a container decoded into memory (gzip,
        // ShrinkIt, nibbles) holds all its blocks; a mapped image only what its engine decoded.
        uint64_t bytes = 0;
        std::vector<unsigned> partitions;
    };

    // Whether the file's name is one an image goes by (the extensions the containers know): only
    // those are ever opened, so that a listing can tell directories from files by names alone.
    static bool Candidate(const std::string& name);

    // The file at `path` (0), or its partition `partition` (1-based) as a volume. Never throws:
    // what cannot be opened is Plain with the reason.
    static Opened Open(const std::string& path, unsigned partition = 0);

    static constexpr const char* kProgram = "pellix_collection";
};

} // namespace Collection

#endif
