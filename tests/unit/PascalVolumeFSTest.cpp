// A Pascal volume served through the file-system-neutral interface: what a daemon lists, looks
// up, reads and shows as attributes, on builder volumes and on the real images.
#include "Device/BlockDevice.h"
#include "FS/ReadResult.h"
#include "Pascal/FileEntry.h"
#include "Pascal/PascalOpenFile.h"
#include "Pascal/PascalVolume.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/Sha256.h"
#include "support/TestData.h"
#include "support/Thrown.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Pascal::PascalVolume;
using testsupport::errnoOf;
using testsupport::Json;
using testsupport::patternString;
using Tools::PascalBuilder;

namespace {

// The errno a server answers for what `call` throws: a POSIX error as it is, anything else
// (a damaged text file fails with an engine exception) EIO; 0 when nothing is thrown.
int servedErrno(const std::function<void()>& call) {
    try {
        call();
    } catch (const Pellix::POSIXException& e) {
        return e.error();
    } catch (const std::exception&) {
        return EIO;
    }
    return 0;
}

std::shared_ptr<PascalVolume> volumeOf(const PascalBuilder& b) {
    return std::make_shared<PascalVolume>(
        Pascal::VolumeEntry::Open(testsupport::MemoryDevice::Make(b.build(), true)));
}

std::string readRange(FS::OpenFile& file, uint64_t offset, size_t size) {
    FS::ReadResult result;
    file.read(offset, size, result);
    EXPECT_EQ(result.size(), result.bytes().size());
    return result.bytes();
}

std::string readWhole(FS::OpenFile& file, size_t piece) {
    std::string out;
    for (uint64_t offset = 0;; offset += piece) {
        std::string got = readRange(file, offset, piece);
        out += got;
        if (got.size() < piece)
            return out;
    }
}

// Noon, local time, as the engine shows a packed date.
time_t noon(uint16_t packed) {
    return static_cast<time_t>(static_cast<long>(Pascal::Date(packed)));
}

const uint16_t kDate = 86 << 9 | 14 << 4 | 7; // 14 July 1986

} // namespace

TEST(PascalVolumeFS, ListsLooksUpAndShowsTheFiles) {
    PascalBuilder b("WORK", 280);
    b.lastBoot(kDate);
    const std::string data = patternString(1300);
    const std::string text = "program hello;\n      begin\nend.\n";
    b.addFile("CODE.DATA", 5, data, kDate);
    b.addText("HELLO.TEXT", text);
    auto volume = volumeOf(b);

    EXPECT_EQ(volume->name(), "WORK");
    auto root = volume->directory(FS::kRootId);
    ASSERT_EQ(root->entries().size(), 2u);
    EXPECT_EQ(root->entries()[0].name, "CODE.DATA");
    EXPECT_EQ(root->entries()[0].id, 2u);
    EXPECT_EQ(root->entries()[0].position, 0u);
    EXPECT_EQ(root->entries()[1].name, "HELLO.TEXT");
    EXPECT_EQ(root->entries()[1].id, 3u);
    EXPECT_EQ(root->entries()[1].position, 1u);
    EXPECT_EQ(volume->directory(FS::kRootId), root); // made once

    const FS::NodeInfo top = volume->info(FS::kRootId);
    EXPECT_EQ(top.kind, FS::NodeKind::Directory);
    EXPECT_EQ(top.permissions, 0555u);
    EXPECT_EQ(top.links, 3u);
    EXPECT_EQ(top.blocks, 6u);
    EXPECT_EQ(top.size, 6u * 512);
    EXPECT_EQ(top.modified, noon(kDate));
    EXPECT_EQ(top.accessed, noon(kDate));
    EXPECT_EQ(top.changed, noon(kDate));

    for (const char* name : {"CODE.DATA", "code.data", "Code.Data"}) {
        SCOPED_TRACE(name);
        std::optional<FS::NodeInfo> found = volume->lookup(FS::kRootId, name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, 2u);
        EXPECT_EQ(found->kind, FS::NodeKind::File);
        EXPECT_EQ(found->permissions, 0444u);
        EXPECT_EQ(found->links, 1u);
        EXPECT_EQ(found->size, data.size());
        EXPECT_EQ(found->blocks, 3u);
        EXPECT_EQ(found->modified, noon(kDate));
    }
    std::optional<FS::NodeInfo> hello = volume->lookup(FS::kRootId, "hello.text");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->size, text.size()); // decoded, not the pages
    EXPECT_EQ(hello->modified, 0);       // no date: the epoch
    EXPECT_FALSE(volume->lookup(FS::kRootId, "HELLO"));
    EXPECT_FALSE(volume->lookup(FS::kRootId, "HELLO.TEXT.AND.MORE"));

    const FS::VolumeStats stats = volume->stats();
    EXPECT_EQ(stats.blockSize, 512u);
    EXPECT_EQ(stats.blocks, 280u);
    EXPECT_EQ(stats.files, 2u);
    EXPECT_EQ(stats.nameMax, 15u);
    EXPECT_TRUE(stats.readOnly);
    EXPECT_EQ(stats.freeFiles, 0xFFFFFFFFu);
    // 6 directory blocks, 3 of data, a header page and one of text: the rest follows them.
    EXPECT_EQ(stats.freeBlocks, 280u - 6 - 3 - 4);
    EXPECT_EQ(stats.availableBlocks, stats.freeBlocks);
}

TEST(PascalVolumeFS, RefusesWhatIsNotThere) {
    PascalBuilder b("V", 280);
    b.addFile("ONE", 2, "1");
    auto volume = volumeOf(b);
    const FS::NodeId missing[] = {0, 3, 99, (uint64_t(1) << 32) | 2, UINT64_MAX};
    for (FS::NodeId id : missing) {
        SCOPED_TRACE(id);
        EXPECT_EQ(errnoOf([&] { volume->info(id); }), ENOENT);
        EXPECT_EQ(errnoOf([&] { volume->open(id); }), ENOENT);
        EXPECT_EQ(errnoOf([&] { volume->directory(id); }), ENOENT);
        EXPECT_EQ(errnoOf([&] { volume->attributeNames(id); }), ENOENT);
        EXPECT_EQ(
            errnoOf([&] { volume->attribute(id, PascalVolume::kFileKindAttribute, nullptr); }),
            ENOENT);
    }
    EXPECT_EQ(errnoOf([&] { volume->directory(2); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { volume->lookup(2, "ONE"); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { volume->open(FS::kRootId); }), EISDIR);
}

// Reads cut at the end of the file and at no other place, wherever a request starts and ends:
// block and page edges, the last byte, past the end, and from 4 GiB on (never wrapped back).
TEST(PascalVolumeFS, ReadsAtEveryBoundary) {
    std::string text;
    for (int i = 0; text.size() < 3000; ++i)
        text += std::string(i % 7, ' ') + "line " + std::to_string(i) + "\n";
    PascalBuilder b("V", 280);
    const std::string data = patternString(2 * 512 + 77);
    b.addFile("RAW.DATA", 5, data);
    b.addText("LONG.TEXT", text);
    b.addFile("EMPTY", 5, "");
    auto volume = volumeOf(b);

    const struct {
        FS::NodeId id;
        std::string contents;
    } files[] = {{2, data}, {3, text}, {4, ""}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.id);
        std::unique_ptr<FS::OpenFile> open = volume->open(f.id);
        const uint64_t size = f.contents.size();
        EXPECT_EQ(open->size(), size);
        EXPECT_EQ(readWhole(*open, 4096), f.contents);
        EXPECT_EQ(readWhole(*open, 100), f.contents);
        const uint64_t offsets[] = {0,    1,    511,      512,  513,     1023,
                                    1024, 1025, size - 1, size, size + 1};
        const size_t sizes[] = {1, 511, 512, 513, 1024, 131072};
        for (uint64_t offset : offsets) {
            if (offset > size + 1)
                continue; // the empty file's size - 1
            for (size_t n : sizes) {
                SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(n));
                const std::string want =
                    offset >= size ? std::string() : f.contents.substr(offset, n);
                EXPECT_EQ(readRange(*open, offset, n), want);
            }
        }
        for (uint64_t far : {uint64_t(1) << 32, (uint64_t(1) << 32) + 1, UINT64_MAX})
            EXPECT_EQ(readRange(*open, far, 4096), "");
    }
}

TEST(PascalVolumeFS, NarrowsReadsToWhatTheEngineTakes) {
    const struct {
        uint64_t offset;
        uint64_t size;
        bool inRange;
        unsigned offset32;
        unsigned size32;
    } cases[] = {
        {0, 4096, true, 0, 4096},
        {1124, 131072, true, 1124, 131072},
        {UINT32_MAX, 10, true, UINT32_MAX, 10},
        {uint64_t(1) << 32, 10, false, 0, 0},
        {(uint64_t(1) << 32) + 5, 10, false, 0, 0}, // never offset 5
        {UINT64_MAX, 1, false, 0, 0},
        {7, uint64_t(1) << 33, true, 7, UINT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        unsigned offset = 0, size = 0;
        EXPECT_EQ(Pascal::PascalOpenFile::NarrowRead(c.offset, c.size, &offset, &size), c.inRange);
        if (c.inRange) {
            EXPECT_EQ(offset, c.offset32);
            EXPECT_EQ(size, c.size32);
        }
    }
}

TEST(PascalVolumeFS, AttributesOfFilesAndTheRoot) {
    PascalBuilder b("V", 280);
    b.addFile("CODE", 2, "c");
    b.addText("NOTE.TEXT", "x\n");
    auto volume = volumeOf(b);

    EXPECT_TRUE(volume->attributeNames(FS::kRootId).empty());
    EXPECT_FALSE(volume->attribute(FS::kRootId, PascalVolume::kFileKindAttribute, nullptr));

    EXPECT_EQ(volume->attributeNames(2), std::vector<std::string>{"pascal.fileKind"});
    EXPECT_EQ(
        volume->attributeNames(3),
        (std::vector<std::string>{"pascal.fileKind", "com.apple.TextEncoding", "user.charset"}));
    const struct {
        FS::NodeId id;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {2, "pascal.fileKind", std::string(1, '\x02')},
        {2, "com.apple.TextEncoding", std::nullopt},
        {2, "user.charset", std::nullopt},
        {3, "pascal.fileKind", std::string(1, '\x03')},
        {3, "com.apple.TextEncoding", "us-ascii;1536"},
        {3, "user.charset", "ascii"},
        {3, "user.other", std::nullopt},
        {3, "pascal.filekind", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.name);
        std::string value = "left over";
        std::optional<uint64_t> length = volume->attribute(c.id, c.name, &value);
        EXPECT_EQ(volume->attribute(c.id, c.name, nullptr), length);
        ASSERT_EQ(length.has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(*length, c.value->size());
            EXPECT_EQ(value, *c.value);
        }
    }
}

// Names a damaged directory holds are all listed, by the one rule, and every one listed reaches
// its own file; names that cannot be shown keep their places, so later positions stay put.
TEST(PascalVolumeFS, DamagedNamesAreListedAndReachable) {
    const struct {
        std::string stored;
        std::string shown; // empty: not listed
    } cases[] = {
        {"A/B", "A_B"},
        {std::string("NUL\0X", 5), "NUL\xE2\x90\x80X"},
        {"NEW\nLINE", "NEW\xE2\x90\x8ALINE"},
        {"HIGH\xFF", "HIGH\\xff"},
        {".", ""},
        {"", ""},
        {"..", ""},
        {"A_B", "A_B~2"},
        {"LAST", "LAST"},
    };
    PascalBuilder b("V", 280);
    for (size_t i = 0; i < std::size(cases); ++i)
        b.addFile(cases[i].stored, 2, "file " + std::to_string(i));
    // A length byte past what a record holds is cut to its 15 bytes.
    PascalBuilder::File& longName = b.addFile("FIFTEEN.BYTES.X", 2, "long");
    longName.nameLength = 200;
    auto volume = volumeOf(b);

    auto root = volume->directory(FS::kRootId);
    size_t listed = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        if (cases[i].shown.empty())
            continue;
        ASSERT_LT(listed, root->entries().size());
        const FS::DirectoryEntry& entry = root->entries()[listed++];
        EXPECT_EQ(entry.name, cases[i].shown);
        EXPECT_EQ(entry.position, i);
        EXPECT_EQ(entry.id, i + 2);
        std::optional<FS::NodeInfo> found = volume->lookup(FS::kRootId, entry.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, i + 2);
        EXPECT_EQ(readWhole(*volume->open(found->id), 4096), "file " + std::to_string(i));
    }
    ASSERT_EQ(root->entries().size(), listed + 1);
    EXPECT_EQ(root->entries().back().name, "FIFTEEN.BYTES.X");
    EXPECT_EQ(root->entries().back().position, std::size(cases));
    // The hidden ones are still files: a stat by number finds them.
    EXPECT_EQ(volume->info(6).size, 6u);
    EXPECT_EQ(volume->stats().files, std::size(cases) + 1);
    EXPECT_EQ(volume->info(FS::kRootId).links, std::size(cases) + 2);
}

// A text file whose pages lie past the device's end: its stat and open fail, every time, and
// the other files are unharmed. Loading the volume does not decode it.
TEST(PascalVolumeFS, TextThatCannotBeDecodedFailsAlone) {
    PascalBuilder b("V", 280);
    b.headerVolumeBlocks = 400;
    b.addText("FINE.TEXT", "one\ntwo\n");
    PascalBuilder::File& cut = b.addText("CUT.TEXT", std::string(900, 'x') + "\n");
    cut.firstBlock = 274;
    cut.lastBlock = 282;
    cut.lastByte = 512;
    auto volume = volumeOf(b);
    ASSERT_EQ(volume->directory(FS::kRootId)->entries().size(), 2u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(servedErrno([&] { volume->info(3); }), EIO);
        EXPECT_EQ(servedErrno([&] { volume->lookup(FS::kRootId, "cut.text"); }), EIO);
        EXPECT_EQ(servedErrno([&] { volume->open(3); }), EIO);
        EXPECT_EQ(volume->info(2).size, 8u);
    }
    EXPECT_EQ(volume->attributeNames(3).size(), 3u);
    // The failure names the file, for the one log line the server makes of it.
    try {
        volume->info(3);
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUT.TEXT: ", 0), 0u) << e.what();
    }
}

// A data file whose run goes past the device: the blocks that are there read, the first one
// that is not fails the read (EIO, naming the file), and it keeps failing.
TEST(PascalVolumeFS, DataPastTheDeviceEndFailsWhereItEnds) {
    PascalBuilder b("V", 280);
    b.headerVolumeBlocks = 400;
    const std::string half = patternString(1024);
    b.addFile("HALF", 5, half).firstBlock = 279;
    auto volume = volumeOf(b);
    std::unique_ptr<FS::OpenFile> open = volume->open(2);
    EXPECT_EQ(open->size(), 1024u);
    EXPECT_EQ(readRange(*open, 0, 512), half.substr(0, 512));
    for (int attempt = 0; attempt < 2; ++attempt) {
        FS::ReadResult result;
        try {
            open->read(512, 512, result);
            ADD_FAILURE() << "no failure";
        } catch (const Pellix::POSIXException& e) {
            EXPECT_EQ(e.error(), EIO);
            EXPECT_EQ(std::string(e.what()).rfind("HALF: ", 0), 0u) << e.what();
        }
    }
}

// Many threads at once on one volume, each reading and asking what a server asks: every answer
// is the single-threaded one (and a sanitizer build sees no race in the engine underneath).
TEST(PascalVolumeFS, ServesManyThreadsAtOnce) {
    PascalBuilder b("V", 1600);
    std::vector<std::string> contents;
    for (int i = 0; i < 12; ++i) {
        std::string text;
        for (int line = 0; text.size() < 20000; ++line)
            text += std::string(line % 9, ' ') + std::to_string(i * 1000 + line) + "\n";
        if (i % 2) {
            b.addText("T" + std::to_string(i) + ".TEXT", text);
        } else {
            text = patternString(20000 + i);
            b.addFile("D" + std::to_string(i), 5, text);
        }
        contents.push_back(text);
    }
    auto volume = volumeOf(b);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                for (size_t i = 0; i < contents.size(); ++i) {
                    const size_t k = (i + t) % contents.size();
                    const FS::NodeId id = k + 2;
                    if (volume->info(id).size != contents[k].size())
                        ++wrong;
                    if (readWhole(*volume->open(id), 4096 + 512 * t) != contents[k])
                        ++wrong;
                    if (volume->stats().files != contents.size())
                        ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Every Pascal volume among the shared images, through the interface: the listing holds each
// file the manifest names, a lookup in another letter case finds it, it reads whole to the
// expected digest in the kernel's pieces, and its attributes follow its kind.
TEST(PascalVolumeFS, RealImagesServeWhatTheManifestLists) {
    PELLIX_REQUIRE_TESTDATA();
    unsigned checked = 0;
    for (const Json* image : testsupport::manifestEntries("fs", "pascal")) {
        const std::string name = (*image)["image"].asString();
        SCOPED_TRACE(name);
        const std::string path = testsupport::testDataPath(name);
        std::shared_ptr<Device::BlockDevice> device;
        try {
            device = Device::BlockDevice::Open(path.c_str(), File::ReadOnly,
                                               Device::BlockDevice::ImageType(path.c_str(), 0));
        } catch (const Pellix::Exception&) {
            continue; // an image the manifest expects not to open; checked elsewhere
        }
        if (!device)
            continue;
        PascalVolume volume(Pascal::VolumeEntry::Open(device));
        EXPECT_EQ(volume.name(), (*image)["volume"].asString());
        const Json& files = (*image)["files"];
        auto root = volume.directory(FS::kRootId);
        ASSERT_EQ(root->entries().size(), files.size());
        EXPECT_EQ(volume.info(FS::kRootId).links, files.size() + 1);
        EXPECT_EQ(volume.stats().blocks, static_cast<uint64_t>((*image)["total_blocks"].asInt()));
        for (size_t i = 0; i < files.size(); ++i) {
            const Json& expected = files[i];
            const std::string fileName = expected["path"].asString();
            SCOPED_TRACE(fileName);
            EXPECT_EQ(root->entries()[i].name, fileName);
            std::string lower = fileName;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::optional<FS::NodeInfo> found = volume.lookup(FS::kRootId, lower);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->id, i + 2);
            EXPECT_EQ(found->size, static_cast<uint64_t>(expected["size"].asInt()));
            std::unique_ptr<FS::OpenFile> open = volume.open(found->id);
            const std::string whole = readWhole(*open, 131072);
            EXPECT_EQ(testsupport::sha256Hex(whole), expected["sha256"].asString());
            EXPECT_EQ(readWhole(*open, 4096), whole);
            if (!whole.empty()) {
                EXPECT_EQ(readRange(*open, whole.size() - 1, 4096), whole.substr(whole.size() - 1));
            }
            EXPECT_EQ(readRange(*open, whole.size(), 4096), "");
            std::string kind;
            ASSERT_TRUE(volume.attribute(found->id, "pascal.fileKind", &kind));
            EXPECT_EQ(kind, std::string(1, static_cast<char>(expected["type"].asInt())));
            EXPECT_EQ(volume.attributeNames(found->id).size(),
                      expected["type"].asInt() == Pascal::kTextKind ? 3u : 1u);
        }
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}
