/*
 * Builds a ProDOS volume image in two stages. Adding files and directories only grows a tree of
 * nodes and a list of them in creation order; build() then walks that list, allocates blocks from
 * the front of the volume, and writes file contents, directory blocks, entries and finally the
 * free-block map. The tree is kept, so settings can be changed and the volume built again. Each
 * build also records where every object went, which placement() looks up by upper-case path. The
 * two sector-order conversions work on finished images and do not touch the builder.
 */
#include "tools/lib/ProDOSBuilder.h"

#include "Endian/Endian.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Tools {

namespace {

constexpr unsigned kBlock = 512;
constexpr unsigned kEntryLength = 0x27;
constexpr unsigned kEntriesPerBlock = 0x0D;
constexpr unsigned kBitmapBlock = 6;
constexpr unsigned kMaxEof = 0xFFFFFF;

// Changes ASCII letters only, independent of the locale. It serves both the stored names and the
// case-insensitive comparisons.
std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Checks a ProDOS name and returns its GS/OS case word (0 when the name is all upper case,
// which is how ProDOS 8 leaves those bytes).
uint16_t caseWord(const std::string& name) {
    if (name.empty() || name.size() > 15)
        throw std::runtime_error("ProDOSBuilder: name must have 1 to 15 characters: '" + name +
                                 "'");
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(name[0]))
        throw std::runtime_error("ProDOSBuilder: name must start with a letter: '" + name + "'");
    uint16_t word = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.')
            throw std::runtime_error("ProDOSBuilder: invalid character in name: '" + name + "'");
        // The first character owns bit 14 and the fifteenth bit 0; bit 15 marks the word as
        // present. "ReadMe" sets 0x2000, 0x1000, 0x0800 and 0x0200, which gives 0xBA00.
        if (c >= 'a' && c <= 'z')
            word |= static_cast<uint16_t>(0x4000u >> i);
    }
    return word ? static_cast<uint16_t>(word | 0x8000u) : 0;
}

// Empty parts are skipped, so "/Docs//ReadMe/" gives the same two parts as "Docs/ReadMe".
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/') {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

void writeStamp(uint8_t* p, const ProDOSStamp& s) {
    LittleEndian::Write16(p, s.date);
    LittleEndian::Write16(p + 2, s.time);
}

// Writes the storage-type/name-length byte and the upper-case name.
void writeName(uint8_t* entry, unsigned storageType, const std::string& name) {
    // The length has only the low four bits. That holds because every name passes caseWord(), with
    // its limit of 15 characters, before it enters the tree. A sapling named "Test" gets 0x24.
    entry[0] = static_cast<uint8_t>(storageType << 4 | name.size());
    std::string stored = upper(name);
    std::copy(stored.begin(), stored.end(), entry + 1);
}

// What a directory entry or an extended key block needs to know about one written fork. blocksUsed
// counts index blocks as well as data blocks.
struct ForkResult {
    unsigned storageType = 0;
    unsigned keyPointer = 0;
    unsigned blocksUsed = 0;
    unsigned eof = 0;
};

// The image being written and its free-block map.
class Volume {
public:
    // The image gets its full size here and is not resized while building, so pointers from
    // block() stay valid across later allocations.
    explicit Volume(unsigned total) : image(size_t(total) * kBlock), _used(total, false) {}

    std::vector<uint8_t> image;

    uint8_t* block(unsigned n) { return image.data() + size_t(n) * kBlock; }

    void markUsed(unsigned n) { _used.at(n) = true; }

    // ProDOS takes the lowest free block, so a fresh volume fills from the front.
    unsigned allocate() {
        // Nothing is freed during a build, so every block below _next is in use and the search
        // never has to go back. Reserved blocks must be marked before the first allocation.
        while (_next < _used.size() && _used[_next])
            ++_next;
        if (_next >= _used.size())
            throw std::runtime_error("ProDOSBuilder: volume full");
        _used[_next] = true;
        return _next++;
    }

    void writeBitmap() {
        // A set bit means free, with the highest bit for the lowest block: block 10 is bit 0x20 of
        // byte 1. Maps longer than 512 bytes simply run on into the following blocks, which
        // build() has reserved.
        for (unsigned b = 0; b < _used.size(); ++b)
            if (!_used[b])
                block(kBitmapBlock)[b >> 3] |= static_cast<uint8_t>(0x80u >> (b & 7));
    }

    // An index block keeps the low bytes of its 256 pointers in the first half and the high bytes
    // in the second. A pointer left at 0 marks a sparse block.
    static void setIndex(uint8_t* index, unsigned i, unsigned block) {
        index[i] = static_cast<uint8_t>(block);
        index[i + 256] = static_cast<uint8_t>(block >> 8);
    }

    // Picks the smallest structure that holds the fork: one block directly, up to 256 blocks
    // through one index block, more through a master index. Each index block is allocated before
    // the data it points to. A 1300-byte fork without sparse blocks needs three data blocks and an
    // index block, so blocksUsed is 4.
    ForkResult writeFork(const std::vector<uint8_t>& bytes, const ProDOSForkLayout& layout) {
        if (bytes.size() > kMaxEof)
            throw std::runtime_error("ProDOSBuilder: a fork holds at most 16 MiB - 1 bytes");
        ForkResult r;
        r.eof = static_cast<unsigned>(bytes.size());
        const unsigned count = (r.eof + kBlock - 1) / kBlock;
        // Only the bytes present are tested in a partial last block; the rest of that block is
        // zero in the image anyway. The index must be below count.
        auto zero = [&](unsigned i) {
            size_t begin = size_t(i) * kBlock, end = std::min(bytes.size(), begin + kBlock);
            return std::all_of(bytes.begin() + begin, bytes.begin() + end,
                               [](uint8_t b) { return b == 0; });
        };
        // Listed numbers past the end of the fork are ignored. A listed block with other contents
        // is refused, because leaving it out would lose its data.
        for (unsigned i : layout.sparseBlocks)
            if (i < count && !zero(i))
                throw std::runtime_error("ProDOSBuilder: a sparse block must hold zeros only");
        auto sparse = [&](unsigned i) {
            return layout.sparseBlocks.count(i) || (layout.sparseZeroBlocks && zero(i));
        };
        // Copies one block of the fork to the next free place. For an empty fork the copied range
        // is empty, so block 0 is allocated and stays all zero.
        auto data = [&](unsigned i) {
            unsigned b = allocate();
            size_t begin = size_t(i) * kBlock, end = std::min(bytes.size(), begin + kBlock);
            std::copy(bytes.begin() + begin, bytes.begin() + end, block(b));
            ++r.blocksUsed;
            return b;
        };
        // The sparse settings are not consulted here, so even an all-zero seedling is written out.
        if (count <= 1) {
            // A seedling always has its block, even an empty one.
            r.storageType = 1;
            r.keyPointer = data(0);
        } else if (count <= 256) {
            r.storageType = 2;
            r.keyPointer = allocate();
            ++r.blocksUsed;
            for (unsigned i = 0; i < count; ++i)
                if (!sparse(i))
                    setIndex(block(r.keyPointer), i, data(i));
        } else {
            r.storageType = 3;
            r.keyPointer = allocate();
            ++r.blocksUsed;
            // Each pass covers one index block's share of 256 data blocks; a fork of 600 blocks
            // takes three passes, the last for blocks 512 to 599.
            for (unsigned m = 0; m * 256 < count; ++m) {
                unsigned first = m * 256, last = std::min(count, first + 256);
                bool any = false;
                for (unsigned i = first; i < last && !any; ++i)
                    any = !sparse(i);
                // Skipping before allocate() leaves the master entry at 0 and spends no block on a
                // stretch that is entirely sparse. When such index blocks are kept, they are
                // allocated but hold only zeros.
                if (!any && !layout.keepEmptyIndexBlocks)
                    continue;
                unsigned index = allocate();
                ++r.blocksUsed;
                setIndex(block(r.keyPointer), m, index);
                for (unsigned i = first; i < last; ++i)
                    if (!sparse(i))
                        setIndex(block(index), i - first, data(i));
            }
        }
        return r;
    }

private:
    std::vector<bool> _used;
    unsigned _next = 0;
};

} // namespace

ProDOSStamp ProDOSStamp::Make(unsigned year, unsigned month, unsigned day, unsigned hour,
                              unsigned minute) {
    unsigned stored = year >= 2000 ? year - 2000 : year - 1900;
    ProDOSStamp s;
    // Day takes bits 0 to 4, month bits 5 to 8 and year bits 9 to 15. 17 May 2024 has stored year
    // 24 and becomes 0x30B1; 10:30 becomes 0x0A1E.
    s.date = static_cast<uint16_t>(day | month << 5 | stored << 9);
    s.time = static_cast<uint16_t>(minute | hour << 8);
    return s;
}

// One file or directory of the tree; directory tells whether file or dir applies. A parent owns
// its children through unique_ptr, so nodes keep their address as the list grows. The raw pointers
// in parent and _order, and the references handed out by addFile() and addDirectory(), depend on
// that.
struct ProDOSBuilder::Node {
    std::string name;
    bool directory = false;
    Node* parent = nullptr;
    ProDOSFile file;
    ProDOSDirectory dir;
    std::vector<std::unique_ptr<Node>> children;

    // Filled while building.
    unsigned entryBlock = 0, entryIndex = 0;
    std::vector<unsigned> blocks; // a directory's chain
    unsigned slots = 0;           // a directory's used entry places, header included
    unsigned fileCount = 0;
    ProDOSPlacement placement;

    // Compares without regard to case, because names are stored in upper case and "readme" and
    // "README" would be the same entry on disk.
    Node* child(const std::string& n) {
        for (auto& c : children)
            if (upper(c->name) == upper(n))
                return c.get();
        return nullptr;
    }
};

ProDOSBuilder::ProDOSBuilder(const std::string& volumeName, unsigned totalBlocks)
    : _volumeName(volumeName), _totalBlocks(totalBlocks), _root(std::make_unique<Node>()) {
    // Called for its checks only; the returned word is computed again when the header is written.
    caseWord(volumeName);
    _root->name = volumeName;
    _root->directory = true;
    // One bitmap block covers 4096 volume blocks, rounded up. The smallest volume is therefore 6
    // blocks in front, 1 for the map and 1 free, which makes 8.
    unsigned bitmapBlocks = (totalBlocks + 4095) / 4096;
    if (totalBlocks > 0xFFFF || totalBlocks < kBitmapBlock + bitmapBlocks + 1)
        throw std::runtime_error("ProDOSBuilder: a volume has 8 to 65535 blocks");
}

// Defined here because Node is incomplete in the header, and unique_ptr needs the full type to
// delete it.
ProDOSBuilder::~ProDOSBuilder() = default;

// Walks to the parent of the last path part, then adds a node for that part or returns an existing
// directory. New nodes are appended to _order as they are made, so a parent always comes before
// its children there; build() relies on this. The result is null only if a parent is missing and
// makeDirectories is false.
ProDOSBuilder::Node* ProDOSBuilder::find(const std::string& path, bool makeDirectories,
                                         bool wantDirectory) {
    std::vector<std::string> parts = splitPath(path);
    if (parts.empty())
        throw std::runtime_error("ProDOSBuilder: empty path");
    Node* dir = _root.get();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Node* next = dir->child(parts[i]);
        if (!next) {
            if (!makeDirectories)
                return nullptr;
            caseWord(parts[i]);
            auto node = std::make_unique<Node>();
            node->name = parts[i];
            node->directory = true;
            node->parent = dir;
            next = node.get();
            dir->children.push_back(std::move(node));
            _order.push_back(next);
        } else if (!next->directory) {
            throw std::runtime_error("ProDOSBuilder: not a directory: " + parts[i]);
        }
        dir = next;
    }
    // Only asking for a directory that is already a directory succeeds. Adding a file twice, or
    // using one name for both kinds, throws.
    if (Node* existing = dir->child(parts.back())) {
        if (!wantDirectory || !existing->directory)
            throw std::runtime_error("ProDOSBuilder: already added: " + path);
        return existing;
    }
    caseWord(parts.back());
    auto node = std::make_unique<Node>();
    node->name = parts.back();
    node->directory = wantDirectory;
    node->parent = dir;
    Node* result = node.get();
    dir->children.push_back(std::move(node));
    _order.push_back(result);
    return result;
}

ProDOSFile& ProDOSBuilder::addFile(const std::string& path, std::vector<uint8_t> data) {
    Node* node = find(path, true, false);
    node->file.data = std::move(data);
    return node->file;
}

// Stores the bytes of the text unchanged, without converting line ends, and sets the file type to
// 0x04 in place of the default.
ProDOSFile& ProDOSBuilder::addFile(const std::string& path, const std::string& text) {
    ProDOSFile& f = addFile(path, std::vector<uint8_t>(text.begin(), text.end()));
    f.fileType = 0x04;
    return f;
}

ProDOSDirectory& ProDOSBuilder::addDirectory(const std::string& path) {
    return find(path, true, true)->dir;
}

std::vector<uint8_t> ProDOSBuilder::build() {
    Volume v(_totalBlocks);
    const unsigned bitmapBlocks = (_totalBlocks + 4095) / 4096;
    // Reserves the boot blocks, the four volume directory blocks and the bitmap itself, so the
    // first block handed out is the one after the map.
    for (unsigned b = 0; b < kBitmapBlock + bitmapBlocks; ++b)
        v.markUsed(b);

    // Reset any earlier build of the same tree.
    _root->blocks = {2, 3, 4, 5};
    // Place 0 of a directory's first block belongs to its header, so counting starts at 1.
    _root->slots = 1;
    _root->fileCount = 0;
    for (Node* n : _order) {
        n->blocks.clear();
        n->slots = 1;
        n->fileCount = 0;
        n->placement = ProDOSPlacement();
    }

    // Entries take places in creation order; a full subdirectory grows by one block before
    // the new entry's own blocks are taken, which is the order ProDOS itself works in.
    for (Node* n : _order) {
        Node* parent = n->parent;
        unsigned slot = parent->slots++;
        // A block has 13 places. In a subdirectory with one block, slot 13 gives 13 / 13 = 1,
        // which is not below the size 1, so a block is added and the entry becomes its index 0.
        // The volume directory is fixed at 4 blocks, 52 places less the header.
        if (slot / kEntriesPerBlock >= parent->blocks.size()) {
            if (parent == _root.get())
                throw std::runtime_error("ProDOSBuilder: volume directory full (51 entries)");
            parent->blocks.push_back(v.allocate());
        }
        parent->fileCount++;
        n->entryBlock = parent->blocks[slot / kEntriesPerBlock];
        n->entryIndex = slot % kEntriesPerBlock;
        ProDOSPlacement& p = n->placement;
        // The first 4 bytes of a directory block are its links to the previous and next block.
        p.entryAddress = n->entryBlock * kBlock + 4 + n->entryIndex * kEntryLength;
        if (n->directory) {
            // The first block is taken when the directory itself is placed, before any of its
            // children, which look for their place in this list.
            n->blocks.push_back(v.allocate());
            continue;
        }
        const ProDOSFile& f = n->file;
        // Tests whether a resource fork was given, not whether it has bytes: an empty one still
        // makes an extended file and takes a seedling block.
        if (f.resource) {
            // The extended key block comes first, then the data fork's blocks, then those of the
            // resource fork.
            unsigned ext = v.allocate();
            ForkResult d = v.writeFork(f.data, f.dataLayout);
            ForkResult r = v.writeFork(*f.resource, f.resourceLayout);
            uint8_t* e = v.block(ext);
            // Writes 8 bytes: type, key block, block count and 24-bit length. The data fork's copy
            // is at the start of the block and the resource fork's at byte 256.
            auto fork = [](uint8_t* at, const ForkResult& fr) {
                at[0] = static_cast<uint8_t>(fr.storageType);
                LittleEndian::Write16(at + 1, static_cast<unsigned short>(fr.keyPointer));
                LittleEndian::Write16(at + 3, static_cast<unsigned short>(fr.blocksUsed));
                LittleEndian::Write24(at + 5, fr.eof);
            };
            fork(e, d);
            fork(e + 256, r);
            // Finder records follow the data fork's 8 bytes. Each takes 18 bytes: size, type and
            // 16 of content. A type 2 record without a type 1 moves up to offset 8, so no gap is
            // left.
            unsigned record = 8;
            for (int type = 1; type <= 2; ++type) {
                const auto& info = type == 1 ? f.finderInfo : f.extendedFinderInfo;
                if (!info)
                    continue;
                e[record] = 18;
                e[record + 1] = static_cast<uint8_t>(type);
                std::copy(info->begin(), info->end(), e + record + 2);
                record += 18;
            }
            p.storageType = 5;
            p.keyPointer = ext;
            // The entry's count covers the extended key block and both forks, while its length is
            // that of the key block alone. The real fork lengths are in the key block.
            p.blocksUsed = 1 + d.blocksUsed + r.blocksUsed;
            p.eof = kBlock;
            p.dataStorageType = d.storageType;
            p.dataKeyPointer = d.keyPointer;
            p.resourceStorageType = r.storageType;
            p.resourceKeyPointer = r.keyPointer;
        } else {
            ForkResult d = v.writeFork(f.data, f.dataLayout);
            p.storageType = d.storageType;
            p.keyPointer = d.keyPointer;
            p.blocksUsed = d.blocksUsed;
            p.eof = d.eof;
            p.dataStorageType = d.storageType;
            p.dataKeyPointer = d.keyPointer;
        }
    }

    // Directory blocks: links, headers and entries.
    auto writeDirectory = [&](Node* dir) {
        for (size_t i = 0; i < dir->blocks.size(); ++i) {
            uint8_t* b = v.block(dir->blocks[i]);
            // The first block has 0 as its previous link and the last has 0 as its next.
            LittleEndian::Write16(b, static_cast<unsigned short>(i ? dir->blocks[i - 1] : 0));
            LittleEndian::Write16(b + 2, static_cast<unsigned short>(
                                             i + 1 < dir->blocks.size() ? dir->blocks[i + 1] : 0));
        }
        uint8_t* h = v.block(dir->blocks[0]) + 4;
        if (dir == _root.get()) {
            writeName(h, 0xF, dir->name);
            writeStamp(h + 0x12, volumeModified);
            LittleEndian::Write16(h + 0x16, caseWord(dir->name));
            writeStamp(h + 0x18, volumeCreated);
            h[0x1E] = static_cast<uint8_t>(volumeAccess);
            LittleEndian::Write16(h + 0x23, kBitmapBlock);
            LittleEndian::Write16(h + 0x25, static_cast<unsigned short>(_totalBlocks));
        } else {
            writeName(h, 0xE, dir->name);
            h[0x10] = 0x75; // ProDOS requires this value here
            writeStamp(h + 0x18, dir->dir.created);
            LittleEndian::Write16(h + 0x1C, caseWord(dir->name));
            h[0x1E] = 0xC3;
            // A subdirectory header points back to its own entry in the parent by block and by
            // position, which is counted from 1 here but from 0 in entryIndex.
            LittleEndian::Write16(h + 0x23, static_cast<unsigned short>(dir->entryBlock));
            h[0x25] = static_cast<uint8_t>(dir->entryIndex + 1); // the header is entry 1
            h[0x26] = kEntryLength;
        }
        h[0x1F] = kEntryLength;
        h[0x20] = kEntriesPerBlock;
        LittleEndian::Write16(h + 0x21, static_cast<unsigned short>(dir->fileCount));
    };
    writeDirectory(_root.get());
    for (Node* n : _order)
        if (n->directory)
            writeDirectory(n);

    for (Node* n : _order) {
        ProDOSPlacement& p = n->placement;
        uint8_t* e = v.block(n->entryBlock) + 4 + n->entryIndex * kEntryLength;
        unsigned access;
        ProDOSStamp created, modified;
        // A directory's size is known only now that its chain has stopped growing, so this part of
        // its placement is filled here and not in the loop that placed it. Two blocks give a
        // length of 1024.
        if (n->directory) {
            p.storageType = 0xD;
            p.keyPointer = n->blocks[0];
            p.blocksUsed = static_cast<unsigned>(n->blocks.size());
            p.eof = p.blocksUsed * kBlock;
            p.directoryBlocks = n->blocks;
            e[0x10] = 0x0F;
            access = n->dir.access;
            created = n->dir.created;
            modified = n->dir.modified;
        } else {
            e[0x10] = static_cast<uint8_t>(n->file.fileType);
            LittleEndian::Write16(e + 0x1F, static_cast<unsigned short>(n->file.auxType));
            access = n->file.access;
            created = n->file.created;
            modified = n->file.modified;
        }
        writeName(e, p.storageType, n->name);
        LittleEndian::Write16(e + 0x11, static_cast<unsigned short>(p.keyPointer));
        LittleEndian::Write16(e + 0x13, static_cast<unsigned short>(p.blocksUsed));
        LittleEndian::Write24(e + 0x15, p.eof);
        writeStamp(e + 0x18, created);
        LittleEndian::Write16(e + 0x1C, caseWord(n->name));
        e[0x1E] = static_cast<uint8_t>(access);
        writeStamp(e + 0x21, modified);
        // Every entry names the first block of the directory that holds it, whichever block of the
        // chain the entry is in. For the volume directory that is block 2.
        LittleEndian::Write16(e + 0x25, static_cast<unsigned short>(n->parent->blocks[0]));
    }

    // Has to follow the last allocate(), or blocks in use would be marked free.
    v.writeBitmap();

    // The map is rebuilt from nothing, so references obtained from placement() do not outlast
    // another build().
    _placements.clear();
    ProDOSPlacement root;
    root.storageType = 0xF;
    root.keyPointer = 2;
    root.directoryBlocks = _root->blocks;
    _placements[""] = root;
    for (Node* n : _order) {
        std::string path;
        // Climbs from the node to the root and puts each name in front, giving keys such as
        // "DOCS/README". The volume name is not part of a key; the root itself has the empty key.
        for (Node* m = n; m != _root.get(); m = m->parent)
            path = path.empty() ? upper(m->name) : upper(m->name) + "/" + path;
        _placements[path] = n->placement;
    }
    // The image is a member of a local object, which a plain return would copy; the move hands
    // over the buffer.
    return std::move(v.image);
}

void ProDOSBuilder::write(const std::string& path) {
    // Building before opening means that a volume that cannot be built leaves an existing file at
    // this path untouched.
    std::vector<uint8_t> image = build();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("ProDOSBuilder: cannot create " + path);
    size_t written = std::fwrite(image.data(), 1, image.size(), f);
    // fclose() writes out buffered data and can fail even if fwrite() took every byte. It stands
    // first in the condition so that the file is closed in either case.
    if (std::fclose(f) != 0 || written != image.size())
        throw std::runtime_error("ProDOSBuilder: cannot write " + path);
}

// Brings the path into the same form as the keys, so case and extra slashes do not matter. It
// throws for an unknown path, and for every path before the first build().
const ProDOSPlacement& ProDOSBuilder::placement(const std::string& path) const {
    std::string key;
    for (const std::string& part : splitPath(path))
        key = key.empty() ? upper(part) : key + "/" + upper(part);
    auto it = _placements.find(key);
    if (it == _placements.end())
        throw std::runtime_error("ProDOSBuilder: no placement for " + path);
    return it->second;
}

namespace {

// Where each half of a ProDOS block sits among the 16 DOS 3.3 sectors of its track.
std::vector<uint8_t> reorder(const std::vector<uint8_t>& in, bool toDOS) {
    // Indexed by a block's position in its track; the values are sector positions of 256 bytes.
    // Block 9 is position 1 of track 1, so its halves sit at 4096 + 13 * 256 = 7424 and 4096 + 12
    // * 256 = 7168.
    static const unsigned kFirst[8] = {0x0, 0xD, 0xB, 0x9, 0x7, 0x5, 0x3, 0x1};
    static const unsigned kSecond[8] = {0xE, 0xC, 0xA, 0x8, 0x6, 0x4, 0x2, 0xF};
    // A partial track would send some halves past the end of the output, because a track's blocks
    // are spread over all 16 sectors.
    if (in.size() % 4096)
        throw std::runtime_error("ProDOSBuilder: not whole 16-sector tracks");
    std::vector<uint8_t> out(in.size());
    for (size_t block = 0; block < in.size() / kBlock; ++block) {
        size_t track = block / 8, s = block % 8;
        size_t halves[2] = {track * 4096 + kFirst[s] * 256, track * 4096 + kSecond[s] * 256};
        for (int h = 0; h < 2; ++h) {
            size_t po = block * kBlock + h * 256, dos = halves[h];
            // Both directions use the same pair of offsets with source and target exchanged, so
            // converting there and back restores the input.
            const uint8_t* src = in.data() + (toDOS ? po : dos);
            std::copy(src, src + 256, out.data() + (toDOS ? dos : po));
        }
    }
    return out;
}

} // namespace

std::vector<uint8_t> ProDOSBuilder::DOSOrder(const std::vector<uint8_t>& prodosOrder) {
    return reorder(prodosOrder, true);
}

std::vector<uint8_t> ProDOSBuilder::ProDOSOrder(const std::vector<uint8_t>& dosOrder) {
    return reorder(dosOrder, false);
}

} // namespace Tools
