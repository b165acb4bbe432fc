// Hostile images under the daemons: volumes damaged the way bad media, truncated downloads and
// hand edits damage them, mounted and walked whole (every listing, attribute and byte). Every
// request must be answered, with data or an error, EIO where the data cannot be had; the
// daemon must still be serving at the end and must unmount cleanly.

#include "Device/BlockDevice.h"
#include "support/Containers.h"
#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Patterns.h"
#include "support/TestData.h"
#include "tools/lib/DOSBuilder.h"
#include "tools/lib/PascalBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

// How deep a walk follows directories: a directory that contains itself never ends.
constexpr unsigned kMaxDepth = 6;
// How much of one file a walk reads: a damaged length may claim 16 MiB of zeros.
constexpr size_t kMaxRead = 16 << 20;
// How long one walk may take before the daemon counts as hung.
constexpr auto kWalkTimeout = std::chrono::seconds(120);

// What a walk saw: failures by errno, and everything that no damaged image excuses.
struct WalkReport {
    // Counts attempts, answered or failed. The tests set a floor on it, so that a walk which met
    // almost nothing does not pass for want of faults.
    unsigned requests = 0;
    std::map<int, unsigned> errors;
    std::vector<std::string> faults;
    std::map<std::string, int> statErrors; // path below the mount -> errno of lstat
    std::map<std::string, int> readErrors; // path below the mount -> errno of the whole read
    // Filled when the whole read gave no error. A file that failed has no entry, so looking it up
    // with [] gives an empty string and a comparison with the expected text fails.
    std::map<std::string, std::string> contents;

    void fault(const std::string& path, const std::string& what) {
        faults.push_back(path + ": " + what);
    }
    // Counts a failed request; errors that mean the daemon stopped answering are faults.
    void failed(const std::string& path, const char* request, int error) {
        ++errors[error];
        // Errors a damaged volume may give. Any other one, such as the ENOTCONN of a FUSE mount
        // whose daemon has died, also becomes a fault; either way it is counted above.
        static const std::set<int> kAnswers = {EIO, ENOENT, ENODATA, ENOTDIR, ELOOP, EISDIR};
        if (!kAnswers.count(error))
            fault(path, std::string(request) + " failed with " + std::strerror(error));
    }
};

// Goes through the tree depth first from the mount root and writes what it meets into the caller's
// report, which must outlive it. Paths are kept relative to the mount, the root being the empty
// string, because the tests look results up by names such as Dir/Inner.
class Walker {
public:
    Walker(std::string root, WalkReport& report) : _root(std::move(root)), _report(report) {}

    void walk() { visit("", 0); }

private:
    std::string full(const std::string& relative) const {
        return relative.empty() ? _root : _root + "/" + relative;
    }

    void visit(const std::string& relative, unsigned depth) {
        const std::string path = full(relative);
        struct stat st;
        ++_report.requests;
        // lstat does not follow links, so a symbolic link would end in the last branch below and
        // be a fault.
        if (::lstat(path.c_str(), &st) < 0) {
            _report.statErrors[relative] = errno;
            _report.failed(relative, "lstat", errno);
            return;
        }
        // Asked before the type is looked at, so directories, the root among them, have their
        // attributes read too.
        attributes(relative);
        if (S_ISDIR(st.st_mode)) {
            // The root has depth 0, so directories at depths 0 to 5 are listed, while one at depth
            // 6 is only asked for its status and attributes.
            if (depth < kMaxDepth)
                directory(relative, depth);
        } else if (S_ISREG(st.st_mode)) {
            file(relative, st);
        } else {
            _report.fault(relative, "neither a directory nor a regular file");
        }
    }

    // Asks for each length with a buffer of size 0 and then for the data, as the xattr calls
    // intend. A failed list ends the check for this path; a failed attribute only moves on to the
    // next name.
    void attributes(const std::string& relative) {
        const std::string path = full(relative);
        ++_report.requests;
        XattrAnswer list = listXattr(path, 0);
        if (list.length < 0) {
            _report.failed(relative, "listxattr", list.error);
            return;
        }
        // The extra byte keeps the size above 0 for an empty list: a size of 0 would ask for the
        // length again instead of the names.
        XattrAnswer names = listXattr(path, static_cast<size_t>(list.length) + 1);
        ++_report.requests;
        if (names.length < 0) {
            _report.failed(relative, "listxattr", names.error);
            return;
        }
        for (const std::string& name : xattrNames(names.value)) {
            ++_report.requests;
            XattrAnswer size = getXattr(path, name, 0);
            if (size.length < 0) {
                _report.failed(relative, ("getxattr " + name).c_str(), size.error);
                continue;
            }
            ++_report.requests;
            // With one byte to spare, a value that has grown by one byte since the first request
            // comes back longer and is reported as changed, where an exact buffer would give
            // ERANGE.
            XattrAnswer value = getXattr(path, name, static_cast<size_t>(size.length) + 1);
            if (value.length < 0)
                _report.failed(relative, ("getxattr " + name).c_str(), value.error);
            else if (value.length != size.length)
                _report.fault(relative, name + " changed its length between two requests");
            // One byte is too little only for values of two or more. Such a request must fail with
            // ERANGE rather than hand back a cut value, and as that failure is the wanted answer
            // it is not counted among the errors.
            if (size.length > 1) {
                ++_report.requests;
                XattrAnswer small = getXattr(path, name, 1);
                if (small.length >= 0 || small.error != ERANGE)
                    _report.fault(relative, name + " does not refuse a short buffer");
            }
        }
    }

    void directory(const std::string& relative, unsigned depth) {
        const std::string path = full(relative);
        int error = 0;
        ++_report.requests;
        std::vector<DirEntry> entries = readDirectory(path, 4096, &error);
        if (error) {
            _report.failed(relative, "getdents", error);
            // What the listing gave before failing is still walked.
        }
        // The same listing through a buffer of a few entries answers the same way.
        int smallError = 0;
        ++_report.requests;
        std::vector<DirEntry> again = readDirectory(path, 128, &smallError);
        if (smallError)
            _report.failed(relative, "getdents", smallError);
        else if (!error && again.size() != entries.size())
            _report.fault(relative, "listings through different buffers differ");
        // Each listed name is looked up again by path. One that is listed but cannot be found
        // shows as ENOENT, which counts as an answer and not as a fault.
        for (const DirEntry& e : entries) {
            // Following these two would visit the same directory again or climb out of the mount.
            if (e.name == "." || e.name == "..")
                continue;
            // Children of the root get no leading slash, which keeps the keys of the report equal
            // to the names given to the builders.
            visit(relative.empty() ? e.name : relative + "/" + e.name, depth + 1);
        }
    }

    // Reads the file once from its start and then in six pieces, and holds the pieces against both
    // the size from lstat and the bytes of the first read.
    void file(const std::string& relative, const struct stat& st) {
        const std::string path = full(relative);
        const size_t size = static_cast<size_t>(st.st_size);
        // A length of 0xFFFFFF is 16777215, one below the limit of 16777216, so even a file with
        // that length is asked for whole.
        const size_t want = size < kMaxRead ? size : kMaxRead;
        int error = 0;
        ++_report.requests;
        std::string whole = readAt(path, 0, want, &error);
        // Stored on success as well, as 0, so that an entry here means the file got as far as
        // being read.
        _report.readErrors[relative] = error;
        if (error) {
            _report.failed(relative, "read", error);
        } else {
            // Fewer bytes than lstat promised are accepted only together with an error; a silent
            // short read is a fault.
            if (whole.size() != want)
                _report.fault(relative, "read " + std::to_string(whole.size()) + " of " +
                                            std::to_string(want) + " bytes with no error");
            _report.contents[relative] = whole;
        }
        // Pieces sent to the daemon as they are: inside the first block, at the end, past it.
        for (uint64_t offset :
             {uint64_t{0}, uint64_t{511}, uint64_t{size / 2 + 1}, uint64_t{size ? size - 1 : 0},
              uint64_t{size}, uint64_t{size + 4096}}) {
            int pieceError = 0;
            ++_report.requests;
            std::string piece = readAt(path, offset, 700, &pieceError, true);
            if (pieceError) {
                _report.failed(relative, "direct read", pieceError);
                // One piece may touch a lost block while the others do not, so the remaining
                // offsets are still tried.
                continue;
            }
            // At or past the end nothing may come back, and near the end only what is left. For a
            // size of 300 the offsets are 0, 511, 151, 299, 300 and 4396, and the expected lengths
            // 300, 0, 149, 1, 0 and 0.
            const size_t expected = offset >= size ? 0 : std::min<uint64_t>(700, size - offset);
            // The bytes are compared only if the length is right, the first read had no error and
            // it covers the piece. Without that last condition, an offset beyond the string would
            // make compare throw.
            if (piece.size() != expected) {
                _report.fault(relative, "direct read at " + std::to_string(offset) + " gave " +
                                            std::to_string(piece.size()) + " bytes");
            } else if (!error && offset + piece.size() <= whole.size() &&
                       whole.compare(offset, piece.size(), piece) != 0) {
                // Bytes that differ between two reads were never read from the disk.
                _report.fault(relative,
                              "two reads of the same bytes differ at " + std::to_string(offset));
            }
        }
    }

    std::string _root;
    WalkReport& _report;
};

// Walks the mount on a thread of its own, so that a daemon that stops answering fails the
// test instead of hanging it: on time-out the daemon is killed, which ends the waiting calls.
WalkReport walkMount(Mount& m) {
    WalkReport report;
    // The task holds the report and the mount by reference, so both ways out of this function join
    // the thread before the report is returned.
    std::packaged_task<void()> task([&] { Walker(m.path(), report).walk(); });
    // Must come before the move into the thread: a packaged_task that has been moved from has no
    // state left to take a future from.
    std::future<void> done = task.get_future();
    std::thread walker(std::move(task));
    if (done.wait_for(kWalkTimeout) != std::future_status::ready) {
        ::kill(m.pid(), SIGKILL);
        // The report belongs to the walking thread until this returns; adding the fault earlier
        // would let two threads change the same vector.
        walker.join();
        report.fault("", "the walk did not end: the daemon stopped answering");
        return report;
    }
    walker.join();
    return report;
}

// Puts the whole report into one message for a failed expectation. Three EIO failures in 42
// requests start it with "42 requests; Input/output error x3;", and each fault follows on a line
// of its own.
std::string describe(const WalkReport& r) {
    std::ostringstream out;
    out << r.requests << " requests;";
    for (const auto& [error, count] : r.errors)
        out << " " << std::strerror(error) << " x" << count << ";";
    for (const std::string& f : r.faults)
        out << "\n  " << f;
    return out.str();
}

// Why the data of a file could not be had: the errno of its whole read, or of its lstat when
// even its size needs data that is not there; 0 when it was read.
int unreadableBecause(const WalkReport& r, const std::string& path) {
    // A file that was read has an entry of 0 here, which is returned as it is. A path the walk
    // never met is in neither map and also gives 0, so a test that expects EIO fails for it.
    if (auto it = r.readErrors.find(path); it != r.readErrors.end())
        return it->second;
    if (auto it = r.statErrors.find(path); it != r.statErrors.end())
        return it->second;
    return 0;
}

// Mounts, walks, and checks that the daemon served every request and is still serving.
WalkReport serveHostile(const std::string& daemon, const std::string& image) {
    Mount m(daemon, image);
    EXPECT_TRUE(m.mounted()) << m.stderrText();
    // A failed EXPECT goes on, and gtest's ASSERT macros cannot be used in a function that returns
    // a value. The empty report has 0 requests and so also fails the caller's floor.
    if (!m.mounted())
        return {};
    WalkReport report = walkMount(m);
    EXPECT_TRUE(report.faults.empty()) << describe(report);
    // Has to come before the unmount, which ends a FUSE daemon in the normal way.
    EXPECT_FALSE(m.exited()) << "the daemon ended during the walk: " << m.stderrText();
    struct statvfs sv;
    // A new request after the walk shows that the daemon still answers, not merely that its
    // process exists.
    EXPECT_EQ(::statvfs(m.path().c_str(), &sv), 0) << std::strerror(errno);
    EXPECT_EQ(m.unmount(), 0) << m.stderrText();
    return report;
}

// Byte surgery on a built ProDOS volume.
struct ProDOSDamage {
    // The caller's image, changed in place. The builder only supplies the addresses it assigned
    // and does not learn of the changes, so they must be made after the build and before the image
    // is written to disk.
    std::string& bytes;
    const Tools::ProDOSBuilder& builder;

    const Tools::ProDOSPlacement& at(const std::string& path) const {
        return builder.placement(path);
    }
    // A byte offset into the image, not a block number, so field offsets within the entry can be
    // added to it directly.
    size_t entry(const std::string& path) const { return at(path).entryAddress; }
    // Keeps the low eight bits of the value. at() throws for an offset outside the image, so a
    // wrong address ends the test instead of changing other memory.
    void put8(size_t offset, unsigned v) { bytes.at(offset) = static_cast<char>(v); }
    // ProDOS stores numbers low byte first: 0x1234 becomes 34 12.
    void put16(size_t offset, unsigned v) {
        put8(offset, v & 0xFF);
        put8(offset + 1, (v >> 8) & 0xFF);
    }
    // Lengths take three bytes, low byte first: 140000 is 0x0222E0 and is stored as E0 22 02.
    void put24(size_t offset, unsigned v) {
        put16(offset, v & 0xFFFF);
        put8(offset + 2, (v >> 16) & 0xFF);
    }
    void fillBlock(unsigned block, unsigned char value) {
        // at() checks the first byte of the block alone, so the block number must be below the
        // number of blocks in the image.
        std::memset(&bytes.at(size_t{block} * 512), value, 512);
    }
    // In a ProDOS directory entry the key pointer is at offset 17 and takes two bytes; the length
    // is at offset 21 and takes three.
    void setKey(const std::string& path, unsigned key) { put16(entry(path) + 17, key); }
    void setEof(const std::string& path, unsigned eof) { put24(entry(path) + 21, eof); }
    void setStorage(const std::string& path, unsigned storage) {
        size_t offset = entry(path);
        // The high half of the first byte is the storage type and the low half the length of the
        // name. Keeping the low half leaves the name as it was: Seed, stored as 0x14, becomes 0x44
        // for type 4.
        put8(offset, (storage << 4) | (static_cast<unsigned char>(bytes.at(offset)) & 0x0F));
    }
    // The header entry of a directory's key block: entry length, entries per block, file count.
    void setDirectoryHeader(unsigned keyBlock, unsigned entryLength, unsigned perBlock,
                            unsigned fileCount) {
        // The header entry starts after the four bytes of block links; for key block 2 that is
        // offset 1028.
        size_t header = size_t{keyBlock} * 512 + 4;
        put8(header + 0x1F, entryLength);
        put8(header + 0x20, perBlock);
        put16(header + 0x21, fileCount);
    }
};

const char kControlText[] = "still here\r";

// A volume with every storage form, a nested directory, a forked file, and one file that no
// damage touches.
void fillHostileVolume(Tools::ProDOSBuilder& b) {
    b.addFile("Control", kControlText).fileType = 0x04;
    // The sizes choose the storage form: 300 bytes fit one block, 5000 need ten blocks and an
    // index block, and 140000 need 274, more than the 256 that one index block can name. Changing
    // them can turn a case below into a different one.
    b.addFile("Seed", pattern(300, 1));
    b.addFile("Sap", pattern(5000, 2));
    b.addFile("Tree", pattern(140000, 3));
    b.addFile("Dir/Inner", "inner\r");
    b.addFile("Dir/Sub/Deep", "deep\r");
    // Both forks are longer than one block, so each has an index block. The case that fills index
    // blocks relies on this for the data fork.
    Tools::ProDOSFile& forked = b.addFile("Forked", pattern(900, 4));
    forked.resource = pattern(1300, 5);
}

} // namespace

// Every case gets a fresh volume, so no damage carries over to the next. The damage is done to the
// finished bytes, because the builder lays out only sound volumes by itself.
TEST(HostileImages, ProDOSVolumesAreServedWhateverTheDamage) {
    PELLIX_REQUIRE_FUSE();
    struct Case {
        const char* what;
        std::function<void(ProDOSDamage&)> damage;
        // Files whose data cannot be had: a whole read must fail with EIO.
        std::vector<std::string> unreadable;
        // Whether the untouched file must still read back right.
        bool controlServed = true;
    };
    const Case cases[] = {
        {"a subdirectory that contains itself",
         [](ProDOSDamage& d) { d.setKey("Dir/Sub", d.at("Dir").keyPointer); },
         {}},
        {"a subdirectory whose key block is the volume directory's",
         [](ProDOSDamage& d) { d.setKey("Dir", 2); },
         {}},
        {"a subdirectory chain that returns to its first block",
         [](ProDOSDamage& d) {
             const auto& blocks = d.at("Dir").directoryBlocks;
             // Bytes 2 and 3 of a directory block link to the next one. Pointing the last block at
             // the first closes the chain into a ring that has no end mark.
             d.put16(size_t{blocks.back()} * 512 + 2, blocks.front());
         },
         {}},
        {"a volume directory chain that returns to its first block",
         [](ProDOSDamage& d) { d.put16(2 * 512 + 2, 2); },
         {},
         false},
        {"entries pointing past the end of the volume",
         [](ProDOSDamage& d) {
             // All five numbers lie above 799, the last block of this volume. The three plain
             // files must fail with EIO; Dir and Forked need only be answered without a fault.
             d.setKey("Seed", 0xFFFF);
             d.setKey("Sap", 60000);
             d.setKey("Tree", 50000);
             d.setKey("Dir", 40000);
             d.setKey("Forked", 30000);
         },
         {"Seed", "Sap", "Tree"}},
        {"index blocks full of out-of-range numbers",
         [](ProDOSDamage& d) {
             // Filling both halves with one byte makes every block number the same, whichever half
             // holds the high bytes: 0xFFFF, 0xFEFE and 0xFDFD, all far beyond block 799.
             d.fillBlock(d.at("Sap").keyPointer, 0xFF);
             d.fillBlock(d.at("Tree").keyPointer, 0xFE);
             d.fillBlock(d.at("Forked").dataKeyPointer, 0xFD);
         },
         {"Sap", "Tree", "Forked"}},
        {"an extended key block full of noise",
         [](ProDOSDamage& d) { d.fillBlock(d.at("Forked").keyPointer, 0xFF); },
         {}},
        {"a volume directory header that places entries outside its block",
         [](ProDOSDamage& d) { d.setDirectoryHeader(2, 0xFF, 0xFF, 0xFFFF); },
         {},
         false},
        {"subdirectory headers with entries of no length, and of the most",
         [](ProDOSDamage& d) {
             // Entries of length 0 would never move a reader forward, and 32 entries of 255 bytes
             // would take 8160 bytes of a 512-byte block. The file counts disagree with the
             // contents as well.
             d.setDirectoryHeader(d.at("Dir").keyPointer, 0, 0, 3);
             d.setDirectoryHeader(d.at("Dir/Sub").keyPointer, 0xFF, 0x20, 0xFFFF);
         },
         {}},
        {"noise in every directory block but the volume's key block",
         [](ProDOSDamage& d) {
             // A fixed start value gives the same noise on every run, so a failure can be
             // repeated. The state is shared by all blocks, which therefore get different bytes.
             uint32_t x = 12345;
             auto noise = [&](unsigned block, size_t from) {
                 for (size_t i = from; i < 512; ++i) {
                     x = x * 1103515245 + 12345;
                     d.put8(size_t{block} * 512 + i, (x >> 16) & 0xFF);
                 }
             };
             // Starting at 4 spares the links at the head of each block, so the chain from block 2
             // still leads through all the noise.
             for (unsigned block : {3u, 4u, 5u})
                 noise(block, 4);
             // Four bytes of links and a header entry of 39 bytes make 43.
             for (unsigned block : d.at("Dir").directoryBlocks)
                 noise(block, 43); // past the header, which stays a subdirectory's
             for (unsigned block : d.at("Dir/Sub").directoryBlocks)
                 noise(block, 0);
         },
         {}},
        {"lengths of 16 MiB on files of one, a few and many blocks",
         [](ProDOSDamage& d) {
             // 0xFFFFFF is the most a three-byte length can hold. Seed really has 300 bytes, yet
             // the walk wants either the full claimed length or an error.
             d.setEof("Seed", 0xFFFFFF);
             d.setEof("Sap", 0xFFFFFF);
             d.setEof("Tree", 0xFFFFFF);
         },
         {}},
        {"storage types that are no file's",
         [](ProDOSDamage& d) {
             // Types 0xE and 0xF mark the headers of subdirectories and volumes. Type 0xD makes
             // Inner claim to be a subdirectory, though its key block holds plain text.
             d.setStorage("Seed", 4);
             d.setStorage("Sap", 0xE);
             d.setStorage("Tree", 0xF);
             d.setStorage("Dir/Inner", 0xD);
         },
         {}},
        {"names holding a slash, a zero and high bytes",
         [](ProDOSDamage& d) {
             // The name starts at offset 1 of the entry, after the byte for type and length, so
             // offset 2 is its second character: Seed becomes S/ed. The lengths stay as they were.
             d.put8(d.entry("Seed") + 2, '/');
             d.put8(d.entry("Sap") + 1, 0);
             d.put8(d.entry("Tree") + 1, 0xC1);
             d.put8(d.entry("Tree") + 2, 0xFF);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Tools::ProDOSBuilder builder("Hostile", 800);
        fillHostileVolume(builder);
        std::vector<uint8_t> built = builder.build();
        std::string bytes(built.begin(), built.end());
        ProDOSDamage damage{bytes, builder};
        c.damage(damage);
        const std::string image = dir.file("hostile.po");
        writeFile(image, bytes);

        WalkReport report = serveHostile("pellix", image);
        // The root alone costs an lstat, at least one listxattr and two listings, so the lower
        // floor asks only that the root was answered. The higher one needs a walk that went on
        // into the volume.
        EXPECT_GT(report.requests, c.controlServed ? 20u : 2u) << describe(report);
        for (const std::string& path : c.unreadable) {
            SCOPED_TRACE(path);
            EXPECT_EQ(unreadableBecause(report, path), EIO) << describe(report);
        }
        if (c.controlServed) {
            EXPECT_EQ(report.contents["Control"], kControlText);
        }
    }
}

TEST(HostileImages, PascalVolumesAreServedWhateverTheDamage) {
    PELLIX_REQUIRE_FUSE();
    struct Case {
        const char* what;
        std::function<void(Tools::PascalBuilder&)> make;
        // The image is cut to this many blocks (0: as built).
        unsigned keepBlocks = 0;
        std::vector<std::string> unreadable{};
    };
    const std::string text = "program hostile;\n   begin\n      writeln('x')\n   end.\n";
    const Case cases[] = {
        {"runs that pass the load checks but reach past the end of the image",
         [&](Tools::PascalBuilder& b) {
             b.addText("CONTROL.TEXT", "still here\n");
             // This file alone takes 100 blocks, so an image cut to 40 cannot hold all of it, and
             // the file added after it is expected to be lost too. The directory still describes
             // both.
             b.addFile("LONG.DATA", 2, std::string(100 * 512, 'L'));
             b.addText("FAR.TEXT", text);
         },
         40,
         {"LONG.DATA", "FAR.TEXT"}},
        {"empty runs sharing their start with the next file",
         [&](Tools::PascalBuilder& b) {
             for (const char* name : {"EMPTY1", "EMPTY2"}) {
                 Tools::PascalBuilder::File& f = b.addFile(name, 2, "");
                 // The last block of a Pascal file is the one after its data, so equal numbers
                 // mean a run of no blocks. Three entries then start at block 10, and only
                 // NEXT.DATA owns anything there.
                 f.firstBlock = 10;
                 f.lastBlock = 10;
             }
             b.addFile("NEXT.DATA", 2, std::string(600, 'n')).firstBlock = 10;
         }},
        {"text pages that no editor wrote",
         [&](Tools::PascalBuilder& b) {
             const std::string header(1024, '\0');
             std::string dleAtEnd(1024, 'a');
             // In a Pascal text page, 0x10 announces a second byte that holds the indentation plus
             // 32. Here it is the last byte of its page, so that second byte is not in the page.
             dleAtEnd[1023] = 0x10;
             std::string noReturn(1024, 'b');
             // Each pair is 0x10 followed by 0x10, an indentation byte of 16, below the 32 that
             // stands for no indentation.
             std::string allDle(1024, '\x10');
             std::string high(1024, '\xC1');
             b.addFile("DLE.TEXT", 3, header + dleAtEnd + noReturn);
             b.addFile("ALLDLE.TEXT", 3, header + allDle);
             b.addFile("HIGH.TEXT", 3, header + high);
             b.addFile("HEADER.TEXT", 3, header);
             // 1024 and 700 bytes make 1724, which is not a whole number of 1024-byte pages.
             b.addFile("ODD.TEXT", 3, header + std::string(700, 'o')).lastByte = 0;
         }},
        {"last-byte counts of none and of more than a block",
         [&](Tools::PascalBuilder& b) {
             // The count tells how much of the last block is used, so 1 to 512 makes sense. These
             // entries claim 0, 65535 and, for the text file, 1024.
             b.addFile("NONE.DATA", 2, std::string(1024, 'z')).lastByte = 0;
             b.addFile("MANY.DATA", 2, std::string(1024, 'y')).lastByte = 0xFFFF;
             b.addText("BIG.TEXT", text).lastByte = 1024;
         }},
        {"names holding a slash, a zero, high bytes and a length past the name",
         [&](Tools::PascalBuilder& b) {
             b.addFile("A/B", 2, "slash");
             b.addFile(std::string("C\0D", 3), 2, "zero");
             b.addFile("\xC1\xFF", 2, "high");
             // The name has five characters but claims fifteen, the most a Pascal name can have,
             // so the ten bytes after it count as part of the name.
             b.addFile("SHORT", 2, "long").nameLength = 15;
         }},
        {"a directory of the most files it holds, and kinds of no file",
         [&](Tools::PascalBuilder& b) {
             // Four directory blocks are 2048 bytes, room for 78 entries of 26 bytes, and the
             // volume header takes one. The kinds run through 0 to 15, more than Pascal defines.
             for (unsigned i = 0; i < 77; ++i)
                 b.addFile("F" + std::to_string(i), i % 16, std::string(10, 'f'));
         }},
        {"a directory region of one block",
         [&](Tools::PascalBuilder& b) {
             // The directory normally fills blocks 2 to 5. Ending it at 3 leaves only block 2, and
             // the file starts where the rest would have been.
             b.headerLastBlock = 3;
             b.addText("ONE.TEXT", text).firstBlock = 3;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Tools::PascalBuilder builder("HOSTILE", 280);
        // Here the damage is set in the builder's fields and so must precede the build, unlike in
        // the ProDOS test.
        c.make(builder);
        std::vector<uint8_t> built = builder.build();
        std::string bytes(built.begin(), built.end());
        // Cut after the build, so that the directory goes on describing the volume at its full
        // size.
        if (c.keepBlocks)
            bytes.resize(size_t{c.keepBlocks} * 512);
        const std::string image = dir.file("hostile.po");
        writeFile(image, bytes);

        WalkReport report = serveHostile("pellix_pascal", image);
        EXPECT_GT(report.requests, 2u) << describe(report);
        for (const std::string& path : c.unreadable) {
            SCOPED_TRACE(path);
            EXPECT_EQ(unreadableBecause(report, path), EIO) << describe(report);
        }
    }
}

TEST(HostileImages, DOSVolumesAreServedWhateverTheDamage) {
    PELLIX_REQUIRE_FUSE();
    using Tools::DOSBuilder;
    using Tools::DOSSector;
    struct Case {
        const char* what;
        std::function<void(DOSBuilder&)> damage;
        // The image is cut to this many tracks (0: as built).
        unsigned keepTracks = 0;
        std::vector<std::string> unreadable{};
    };
    // Files in build order: CONTROL, TEXT, CODE, PROG, RAW (several lists), then eight more
    // that fill the first catalog sector and reach into the second.
    enum { kText = 1, kCode = 2, kProgram = 3, kRaw = 4 };
    const Case cases[] = {
        {"a catalog that returns to its first sector",
         [](DOSBuilder& b) {
             // A DOS catalog starts at track 17, sector 15. The second sector now links back
             // there, so following links alone would never end.
             b.catalogLinks[1] = {17, 15};
         }},
        {"a catalog that links to the VTOC",
         [](DOSBuilder& b) {
             // Track 17, sector 0 is the VTOC, whose bytes would then be taken for file entries.
             b.catalogLinks[1] = {17, 0};
         }},
        {"a catalog that links past the disk",
         [](DOSBuilder& b) {
             // This is the link of the first sector, so the files in the second are cut off.
             // CONTROL is in the first and must still be read.
             b.catalogLinks[0] = {0xFF, 0xFF};
         }},
        {"entries pointing at the VTOC, the catalog and past the disk",
         [](DOSBuilder& b) {
             b.file(kText).listPointer = DOSSector{17, 0};
             b.file(kCode).listPointer = DOSSector{17, 15};
             // Track 128 and sector 32 do not exist on a disk of 35 tracks with 16 sectors each.
             b.file(kProgram).listPointer = DOSSector{0x80, 0x20};
         }},
        {"a list that links to itself",
         [](DOSBuilder& b) {
             // The place of a list is known only after a build. The test builds again afterwards
             // to write the changed link, which points to the list itself as long as both builds
             // lay RAW out alike.
             b.build();
             b.file(kRaw).listLinks[1] = b.placement(kRaw).lists[1];
         }},
        {"lists full of pairs past the disk",
         [](DOSBuilder& b) {
             // A list holds 122 pairs, so indexes 122 to 243 are exactly the second list; the
             // pairs before and after it stay good.
             for (unsigned i = 0; i < 122; ++i)
                 b.file(kRaw).pairs[i + 122] = DOSSector{0xFE, 0xFE};
         }},
        {"lengths of 64 KiB in binary and BASIC headers",
         [](DOSBuilder& b) {
             // A binary file starts with its address and then its length, a BASIC file with its
             // length at once. Both now claim 65535 bytes, though their data was built from 600
             // and 300.
             b.file(kCode).data[2] = b.file(kCode).data[3] = '\xFF';
             b.file(kProgram).data[0] = b.file(kProgram).data[1] = '\xFF';
         }},
        {"a VTOC of 50 tracks on a disk of 35", [](DOSBuilder& b) { b.vtocTracks = 50; }},
        {"noise over the second catalog sector",
         [](DOSBuilder& b) {
             uint32_t x = 777;
             // Bytes 1 and 2 of a catalog sector are its link. Starting at 3 leaves them alone, so
             // only the file entries and the bytes before them turn to noise.
             for (unsigned i = 3; i < 256; ++i) {
                 x = x * 1103515245 + 12345;
                 b.pokes.push_back({17, 14, i, static_cast<uint8_t>(x >> 16)});
             }
         }},
        {"an image cut short after track 19", [](DOSBuilder&) {}, 20, {"RAW"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        DOSBuilder b;
        b.addText("CONTROL", "still here\n");
        b.addText("TEXT", std::string(900, 't') + "\n");
        b.addBinary("CODE", 0x0803, std::string(600, '\x60'));
        b.addBasic("PROG", 0x02, std::string(300, '\x80'));
        // 300 sectors are nearly nineteen tracks and need three lists, of 122, 122 and 56 pairs.
        // The cases on lists need a second one, and the short image needs a file this long to
        // reach past the cut.
        std::vector<uint8_t> raw = pattern(300 * 256, 9);
        b.addFile("RAW", 0x08, std::string(raw.begin(), raw.end()));
        // With the five above this makes thirteen files. A catalog sector holds seven, so the
        // second one is in use, as the catalog cases require.
        for (int i = 0; i < 8; ++i)
            b.addText("MORE" + std::to_string(i), "more\n");
        c.damage(b);
        std::vector<uint8_t> built = b.build();
        std::string bytes(built.begin(), built.end());
        // A track is 16 sectors of 256 bytes, 4096 in all, so 20 tracks leave 81920 bytes: tracks
        // 0 to 19, the catalog on track 17 among them.
        if (c.keepTracks)
            bytes.resize(size_t{c.keepTracks} * 4096);
        const std::string image = dir.file("hostile.do");
        writeFile(image, bytes);

        WalkReport report = serveHostile("pellix_dos", image);
        EXPECT_GT(report.requests, 10u) << describe(report);
        // No case touches CONTROL or the first catalog sector's entry for it, so it must read back
        // whole every time.
        EXPECT_EQ(report.contents["CONTROL"], "still here\n");
        for (const std::string& path : c.unreadable) {
            SCOPED_TRACE(path);
            EXPECT_EQ(unreadableBecause(report, path), EIO) << describe(report);
        }
    }
}

// Containers cut short or with headers that claim more than the file holds: the daemon either
// refuses the image at start-up with an exit status (never a signal) or serves what is there.
TEST(HostileImages, DamagedContainersAreRefusedOrServed) {
    PELLIX_REQUIRE_FUSE();
    Tools::ProDOSBuilder builder("Boxed", 280);
    builder.addFile("Control", kControlText);
    builder.addFile("Sap", pattern(20000, 6));
    builder.addFile("Dir/Inner", "inner\r");
    builder.addFile("Forked", pattern(900, 7)).resource = pattern(700, 8);
    const std::vector<uint8_t> volume = builder.build();
    const struct {
        const char* extension;
        unsigned type;
    } kinds[] = {
        {"2mg", Device::kImageType2IMG},    {"dc", Device::kImageTypeDC42},
        {"dvx", Device::kImageTypeDavex},   {"po", Device::kImageTypeProDOSOrder},
        {"do", Device::kImageTypeDOSOrder},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.extension);
        TempDir dir;
        const std::string made = dir.file(std::string("whole.") + kind.extension);
        // A fatal failure inside the helper leaves only the helper; this macro ends the test as
        // well, before a bad container is cut up.
        ASSERT_NO_FATAL_FAILURE(writeContainer(made, kind.type, volume, "BOXED"));
        const std::string whole = readFile(made);
        // The cuts go from one missing byte to an empty file. 63 bytes are one less than the
        // header of a 2IMG file.
        for (size_t keep : {whole.size() - 1, whole.size() - 512, whole.size() / 2, size_t{600},
                            size_t{63}, size_t{0}}) {
            SCOPED_TRACE(keep);
            const std::string image = dir.file(std::string("cut.") + kind.extension);
            writeFile(image, whole.substr(0, keep));
            Mount m("pellix", image);
            if (!m.mounted()) {
                // Not being mounted does not yet mean that the process has ended, so it gets up to
                // 100 waits of 50 ms, five seconds in all.
                for (int i = 0; i < 100 && !m.exited(); ++i)
                    ::usleep(50 * 1000);
                ASSERT_TRUE(m.exited()) << "neither mounted nor ended";
                EXPECT_TRUE(m.exitStatus() == 1 || m.exitStatus() == 255)
                    << m.exitStatus() << ": " << m.stderrText();
                continue;
            }
            // What a cut image still holds depends on the cut, so no contents are checked here:
            // errors are accepted, faults are not.
            WalkReport report = walkMount(m);
            EXPECT_TRUE(report.faults.empty()) << describe(report);
            EXPECT_FALSE(m.exited()) << m.stderrText();
            EXPECT_EQ(m.unmount(), 0) << m.stderrText();
        }
    }
}

// A ShrinkIt archive cut short: the daemon refuses it at start-up with a message and an exit
// status, never a signal, and leaves no mount behind.
TEST(HostileImages, TruncatedShrinkItArchiveIsRefused) {
    TempDir dir;
    Tools::ProDOSBuilder builder("Shrunk", 800);
    fillHostileVolume(builder);
    builder.write(dir.file("DISK.PO"));
    // The archiver is an independent maker of archives; the project's scripts install it.
    const std::string make =
        "cd '" + dir.path() + "' && nulib2 -ak whole.sdk DISK.PO >/dev/null 2>&1";
    // The shell also returns a nonzero status when it cannot find the program, so a machine
    // without it skips the test instead of failing.
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "nulib2 could not make an archive";
    const std::string whole = readFile(dir.file("whole.sdk"));
    // Above 200 bytes, the fixed cuts of 100 and 10 are at most half the archive, so every cut
    // really removes something.
    ASSERT_GT(whole.size(), 200u);
    for (size_t keep : {whole.size() - 1, whole.size() / 2, size_t{100}, size_t{10}}) {
        SCOPED_TRACE(keep);
        const std::string image = dir.file("cut.sdk");
        writeFile(image, whole.substr(0, keep));
        TempDir mountPoint;
        RunResult r = runProgram("pellix", {image, mountPoint.path(), "-d"}, dir.path());
        // A daemon that accepted the image would keep running to serve it, and would show up here
        // as a time-out.
        EXPECT_FALSE(r.timedOut);
        // 1 for an image no container takes, 255 for one that failed to open.
        EXPECT_TRUE(r.status == 1 || r.status == 255) << r.status << ": " << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(isMountPoint(mountPoint.path()));
    }
}
