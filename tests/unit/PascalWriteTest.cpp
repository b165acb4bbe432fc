#include "Device/BlockDevice.h"
#include "Pascal/FileEntry.h"
#include "Pascal/TextWriter.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/Thrown.h"
#include "support/Patterns.h"
#include "support/TestData.h"
#include "support/Thrown.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using Pascal::FileEntry;
using Pascal::TextWriter;
using Pascal::VolumeEntry;
using testsupport::MemoryDevice;
using testsupport::errnoOf;
using testsupport::patternString;
using Tools::PascalBuilder;

namespace {

std::string readAll(FileEntry& f) {
    std::string out(f.fileSize(), '\0');
    EXPECT_EQ(f.read(reinterpret_cast<uint8_t*>(out.data()), static_cast<unsigned>(out.size()), 0),
              out.size());
    return out;
}

std::string blockBytes(const std::vector<uint8_t>& image, unsigned first, unsigned count) {
    return std::string(image.begin() + first * 512, image.begin() + (first + count) * 512);
}

// A writable volume in memory. reopen() loads a second volume over the same bytes, so that
// it shows only what reached the device, never what sits in the first one's cache.
struct Disk {
    explicit Disk(const PascalBuilder& b)
        : device(MemoryDevice::Make(b.build(), false)), volume(VolumeEntry::Open(device)) {}
    void reopen() { volume = VolumeEntry::Open(device); }
    std::shared_ptr<FileEntry> file(const char* name) { return volume->fileByName(name); }
    std::vector<uint8_t> bytes() const { return device->bytes(); }

    std::shared_ptr<MemoryDevice> device;
    std::shared_ptr<VolumeEntry> volume;
};

int writeString(FileEntry& f, const std::string& s, unsigned offset) {
    return f.write(reinterpret_cast<const uint8_t*>(s.data()), static_cast<unsigned>(s.size()),
                   offset);
}

} // namespace

TEST(PascalFileSize, SetFileSizeChoosesRunAndLastByte) {
    struct Case {
        unsigned size, blocks, lastByte;
    } cases[] = {{0, 1, 0},   {1, 1, 1},      {511, 1, 511}, {512, 1, 512},
                 {513, 2, 1}, {1024, 2, 512}, {1025, 3, 1},  {70000, 137, 368}};
    PascalBuilder b("V", 280);
    b.addFile("D", 2, "x");
    Disk d(b);
    auto f = d.file("D");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        f->setFileSize(c.size);
        EXPECT_EQ(f->firstBlock(), 6u);
        EXPECT_EQ(f->blocks(), c.blocks);
        EXPECT_EQ(f->lastByte(), c.lastByte);
        EXPECT_EQ(f->dataFileSize(), c.size);
    }
}

// A sequence of writes on a data file whose blocks hold old bytes; after each step the volume
// is reopened from the device and the file must read exactly as a model of it says.
TEST(PascalDataWrite, GrowsAndReadsBackFromTheDevice) {
    PascalBuilder b("V", 280);
    auto& data = b.addFile("D", 2, patternString(4 * 512, 9));
    data.lastByte = 0; // an empty file of one block, over blocks that hold old bytes
    data.lastBlock = 7;
    b.addFile("NEXT", 5, patternString(512, 4)).firstBlock = 20;
    Disk d(b);
    std::string room = blockBytes(d.bytes(), 6, 14); // all the file may grow into
    std::string next = blockBytes(d.bytes(), 20, 1);

    struct Step {
        unsigned offset;
        unsigned length;
        const char* what;
    } steps[] = {
        {0, 10, "ten bytes into the empty file"},
        {0, 600, "over the end of the first block"},
        {1000, 40, "past the end: the gap reads as zeros"},
        {512, 512, "a whole block in the middle"},
        {1039, 1, "the last byte again"},
        {1040, 2000, "appending across blocks"},
    };
    std::string model;
    unsigned seed = 20;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        std::string bytes = patternString(s.length, seed++);
        auto f = d.file("D");
        ASSERT_EQ(writeString(*f, bytes, s.offset), static_cast<int>(s.length));
        if (s.offset > model.size())
            model.resize(s.offset, '\0');
        model.replace(s.offset, s.length, bytes);
        EXPECT_EQ(f->fileSize(), model.size());
        d.volume->sync();
        d.reopen();
        f = d.file("D");
        EXPECT_EQ(f->fileSize(), model.size());
        EXPECT_EQ(readAll(*f), model);
        // Nothing past the end was touched: the rest of the last block keeps what it held.
        EXPECT_EQ(blockBytes(d.bytes(), 6, 14).substr(model.size()), room.substr(model.size()));
        EXPECT_EQ(blockBytes(d.bytes(), 20, 1), next);
    }
    EXPECT_EQ(uint16_t(d.file("D")->modification()), uint16_t(Pascal::Date::Today()));
}

// A file with no block at all (first = last) grows from its first block and never touches
// the last block of the file before it.
TEST(PascalDataWrite, EmptyRunGrowsInPlace) {
    PascalBuilder b("V", 280);
    b.addFile("A", 2, patternString(700, 1));
    auto& empty = b.addFile("E", 2, "");
    empty.firstBlock = 8;
    empty.lastBlock = 8;
    b.addFile("Z", 2, "z").firstBlock = 12;
    Disk d(b);
    std::string a = blockBytes(d.bytes(), 6, 2);
    auto e = d.file("E");
    EXPECT_EQ(e->fileSize(), 0u);
    ASSERT_EQ(writeString(*e, "tail", 5), 4);
    d.volume->sync();
    d.reopen();
    EXPECT_EQ(readAll(*d.file("E")), std::string(5, '\0') + "tail");
    EXPECT_EQ(d.file("E")->firstBlock(), 8u);
    EXPECT_EQ(blockBytes(d.bytes(), 6, 2), a);
    EXPECT_EQ(readAll(*d.file("A")), patternString(700, 1));
}

// Writes and truncations that end exactly at maxFileSize succeed; one byte further fails with
// ENOSPC and changes nothing, in memory or on the device.
TEST(PascalDataWrite, FillsToMaxFileSizeAndNoFurther) {
    for (bool last : {false, true}) {
        SCOPED_TRACE(last ? "last file, up to the end of the volume" : "up to the next file");
        PascalBuilder b("V", last ? 16 : 280);
        b.addFile("D", 2, "abc");
        if (!last)
            b.addFile("NEXT", 2, "n").firstBlock = 16;
        Disk d(b);
        auto f = d.file("D");
        const unsigned max = 10 * 512;
        ASSERT_EQ(f->maxFileSize(), max);

        std::vector<uint8_t> before = d.bytes();
        std::string big = patternString(max, 3);
        const std::function<int()> refused[] = {
            [&] { return writeString(*f, big + "!", 0); },
            [&] { return writeString(*f, "!", max); },
            [&] { return writeString(*f, "xy", max - 1); },
            [&] { return writeString(*f, "x", 0xFFFFFFFFu); },
            [&] {
                return f->write(reinterpret_cast<const uint8_t*>(big.data()), 0xFFFFFFF0u, 100);
            },
            [&] { return f->truncate(max + 1); },
            [&] { return f->truncateCommon(max + 1); },
        };
        for (const auto& op : refused) {
            EXPECT_EQ(errnoOf([&] { op(); }), ENOSPC);
            EXPECT_EQ(f->fileSize(), 3u);
        }
        d.volume->sync();
        EXPECT_EQ(d.bytes(), before);

        ASSERT_EQ(writeString(*f, big, 0), static_cast<int>(max));
        d.volume->sync();
        d.reopen();
        EXPECT_EQ(d.file("D")->lastBlock(), 16u);
        EXPECT_EQ(d.file("D")->lastByte(), 512u);
        EXPECT_EQ(readAll(*d.file("D")), big);
        if (!last) {
            EXPECT_EQ(readAll(*d.file("NEXT")), "n");
        }
    }
}

TEST(PascalTruncate, ShrinksAndGrowsWithZeros) {
    PascalBuilder b("V", 280);
    b.addFile("D", 2, patternString(1500, 5)).lastBlock = 12; // room to grow
    Disk d(b);
    struct Step {
        unsigned size;
        unsigned blocks, lastByte;
    } steps[] = {{1500, 3, 476}, {700, 2, 188},  {0, 1, 0},
                 {10, 1, 10},    {1800, 4, 264}, {512, 1, 512}};
    std::string model = patternString(1500, 5);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.size);
        auto f = d.file("D");
        ASSERT_EQ(f->truncate(s.size), 0);
        // Bytes a truncation cut off come back as zeros, not as what the blocks still hold.
        model.resize(s.size, '\0');
        d.volume->sync();
        d.reopen();
        f = d.file("D");
        EXPECT_EQ(f->blocks(), s.blocks);
        EXPECT_EQ(f->lastByte(), s.lastByte);
        EXPECT_EQ(readAll(*f), model);
    }
    // The same size again changes nothing at all, not even the date.
    PascalBuilder c("V", 280);
    c.addFile("D", 2, "same", 0x3053);
    Disk same(c);
    std::vector<uint8_t> before = same.bytes();
    EXPECT_EQ(same.file("D")->truncate(4), 0);
    same.volume->sync();
    EXPECT_EQ(same.bytes(), before);
}

// Emptying a text file keeps its header page (a raw size of 1024) and no text page: it reads
// as empty text at once and after reopening.
TEST(PascalTruncate, TextFileEmptiesToItsHeader) {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "  line number " + std::to_string(i) + "\n";
    PascalBuilder b("V", 280);
    b.addText("T.TEXT", text);
    Disk d(b);
    auto f = d.file("T.TEXT");
    ASSERT_EQ(f->fileSize(), text.size());
    EXPECT_EQ(errnoOf([&] { f->truncate(5); }), EINVAL);
    EXPECT_EQ(readAll(*f), text);
    ASSERT_EQ(f->truncate(0), 0);
    EXPECT_EQ(f->fileSize(), 0u);
    EXPECT_EQ(readAll(*f), "");
    d.volume->sync();
    d.reopen();
    f = d.file("T.TEXT");
    EXPECT_EQ(f->blocks(), 2u);
    EXPECT_EQ(f->lastByte(), 512u);
    EXPECT_EQ(f->dataFileSize(), 1024u);
    EXPECT_EQ(f->fileSize(), 0u);
    EXPECT_EQ(readAll(*f), "");
}

TEST(PascalCompress, LeadingSpaceRuns) {
    struct Case {
        std::string in;
        bool changed;
        std::string out;
    } cases[] = {
        {"    x", true, std::string("\x10$x", 3)},
        {"   ", true, std::string("\x10#", 2)},
        {"  x", false, "  x"},
        {"  ", false, "  "},
        {"x    ", false, "x    "},
        {"", false, ""},
        {std::string(223, ' ') + "y", true, std::string("\x10\xFFy", 3)},
        {std::string(300, ' '), true, std::string("\x10\xFF", 2) + std::string(77, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.size());
        std::string line = c.in;
        EXPECT_EQ(FileEntry::Compress(line), c.changed);
        EXPECT_EQ(line, c.out);
        // What Compress made, Uncompress undoes.
        if (c.changed) {
            EXPECT_TRUE(FileEntry::Uncompress(line));
            EXPECT_EQ(line, c.in);
        }
    }
}

TEST(PascalTextWriter, ConvertsLines) {
    struct Case {
        const char* text; // null: an empty line given as a null pointer
        unsigned length;
        std::string stored;
    } cases[] = {
        {"    x", 5, std::string("\x10$x\r", 4)},
        {"  x", 3, "  x\r"},
        {"abc\n", 4, "abc\r"},
        {"abc\r", 4, "abc\r"},
        {"a\nb", 3, "a\nb\r"},
        {"", 0, "\r"},
        {nullptr, 0, "\r"},
        {"\xC1\xFF", 2, "\xC1\xFF\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        TextWriter w;
        w.writeLine(c.text, c.length);
        ASSERT_EQ(w.blocks(), 3u);
        std::string block(reinterpret_cast<const char*>(w.data(2)), 512);
        EXPECT_EQ(block, c.stored + std::string(512 - c.stored.size(), '\0'));
        EXPECT_EQ(w.data(3), nullptr);
    }
    // The zero-terminated form is the same as the counted one.
    TextWriter a, b;
    a.writeLine("  hello");
    b.writeLine("  hello", 7);
    EXPECT_EQ(std::memcmp(a.data(2), b.data(2), 512), 0);
}

TEST(PascalTextWriter, PagesAndBlocks) {
    TextWriter w;
    EXPECT_EQ(w.blocks(), 2u);
    ASSERT_NE(w.data(0), nullptr);
    ASSERT_NE(w.data(1), nullptr);
    EXPECT_EQ(w.data(2), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data(0)), 512), std::string(512, '\0'));

    w.writeLine("short");
    EXPECT_EQ(w.blocks(), 3u);
    w.writeLine(std::string(593, 'a').c_str()); // 6 + 594 = 600 bytes used
    EXPECT_EQ(w.blocks(), 4u);
    ASSERT_NE(w.data(3), nullptr);
    EXPECT_EQ(w.data(4), nullptr);
    // A line that does not fit starts a new page; the first one is padded with zeros.
    w.writeLine(std::string(500, 'b').c_str());
    EXPECT_EQ(w.blocks(), 5u);
    std::string page1 = std::string(reinterpret_cast<const char*>(w.data(2)), 512) +
                        std::string(reinterpret_cast<const char*>(w.data(3)), 512);
    EXPECT_EQ(page1, "short\r" + std::string(593, 'a') + "\r" + std::string(424, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data(4)), 501),
              std::string(500, 'b') + "\r");

    // 1023 letters fit a page exactly with their carriage return; 1024 letters do not, and
    // the writer is left as it was.
    TextWriter full;
    full.writeLine(std::string(1023, 'c').c_str());
    EXPECT_EQ(full.blocks(), 4u);
    full.writeLine("d");
    EXPECT_EQ(full.blocks(), 5u);
    try {
        full.writeLine(std::string(1024, 'e').c_str());
        ADD_FAILURE() << "no exception";
    } catch (const Pellix::Exception& e) {
        EXPECT_STREQ(e.what(), "TextWriter::writeLine: String is too long.");
    }
    EXPECT_EQ(full.blocks(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(full.data(4)), 3), std::string("d\r\0", 3));
    // A line of 1026 bytes that compresses to 1018 is accepted, here after "d" on its page.
    full.writeLine((std::string(10, ' ') + std::string(1015, 'f')).c_str());
    EXPECT_EQ(full.blocks(), 6u);
}

// Text written with a TextWriter reads back as the lines given, through the engine and through
// the builder's own decoder, at once and after reopening.
TEST(PascalTextWrite, RoundTrip) {
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += std::string(i % 13, ' ') + "Line " + std::to_string(i) + std::string(i % 50, '.') +
                "\n";
    text += std::string(300, ' ') + "wide\n";
    PascalBuilder b("V", 280);
    b.addText("OLD.TEXT", "old\n").lastBlock = 100;
    b.addFile("AFTER", 2, patternString(512, 7)).firstBlock = 100;
    Disk d(b);
    auto f = d.file("OLD.TEXT");
    ASSERT_EQ(f->fileSize(), 4u); // the size is cached before the write
    TextWriter w;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        w.writeLine(text.data() + pos, static_cast<unsigned>(nl + 1 - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(f->write(w), static_cast<int>(w.blocks() * 512));
    EXPECT_EQ(f->fileSize(), text.size());
    EXPECT_EQ(readAll(*f), text);
    // write(TextWriter) syncs by itself.
    d.reopen();
    f = d.file("OLD.TEXT");
    EXPECT_EQ(f->blocks(), w.blocks());
    EXPECT_EQ(f->lastByte(), 512u);
    EXPECT_EQ(readAll(*f), text);
    std::vector<uint8_t> image = d.bytes();
    EXPECT_EQ(PascalBuilder::DecodeText(blockBytes(image, 6, w.blocks())), text);
    EXPECT_EQ(readAll(*d.file("AFTER")), patternString(512, 7));

    // Text that would pass the next file is refused and nothing changes.
    TextWriter tooBig;
    for (int i = 0; i < 94 * 2; ++i)
        tooBig.writeLine(std::string(510, 'z').c_str());
    ASSERT_GT(tooBig.blocks() * 512, f->maxFileSize());
    EXPECT_EQ(errnoOf([&] { f->write(tooBig); }), ENOSPC);
    EXPECT_EQ(d.bytes(), image);
    EXPECT_EQ(readAll(*f), text);
}

// Every write that is refused leaves the entry and the device as they were. On a read-only
// image the cache maps the file without write access, so a write that slipped through would
// fault.
TEST(PascalFileWrite, Refusals) {
    PascalBuilder b("V", 280);
    b.addFile("D", 2, "data");
    b.addText("T.TEXT", "text\n").gapBefore = 4; // room for D to grow
    std::vector<uint8_t> image = b.build();
    testsupport::TempDir dir;
    std::string path = dir.file("v.po");
    testsupport::writeFile(path, image.data(), image.size());

    TextWriter text;
    text.writeLine("new");
    struct Volume {
        const char* what;
        std::function<std::shared_ptr<VolumeEntry>()> open;
        int error;
    } volumes[] = {
        {"writable", [&] { return VolumeEntry::Open(MemoryDevice::Make(image, false)); }, EINVAL},
        {"read-only memory", [&] { return VolumeEntry::Open(MemoryDevice::Make(image, true)); },
         EROFS},
        {"read-only mapped image",
         [&] {
             return VolumeEntry::Open(Device::BlockDevice::Open(path.c_str(), File::ReadOnly,
                                                                Device::kImageTypeProDOSOrder));
         },
         EROFS},
    };
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.what);
        auto volume = v.open();
        auto data = volume->fileByName("D");
        auto txt = volume->fileByName("T.TEXT");
        struct Op {
            const char* what;
            std::function<int()> call;
            int error; // on a writable volume; read-only ones answer EROFS to all
        } ops[] = {
            {"bytes into a text file", [&] { return writeString(*txt, "x", 0); }, EINVAL},
            {"text into a data file", [&] { return data->write(text); }, EINVAL},
            {"text file to a nonzero size", [&] { return txt->truncate(2); }, EINVAL},
            {"bytes", [&] { return writeString(*data, "x", 0); }, 0},
            {"text", [&] { return txt->write(text); }, 0},
            {"truncate", [&] { return data->truncate(2); }, 0},
            {"truncate grows", [&] { return data->truncateCommon(3000); }, 0},
            {"empty the text", [&] { return txt->truncate(0); }, 0},
        };
        for (const Op& op : ops) {
            if (v.error == EINVAL && op.error == 0)
                continue; // these succeed on a writable volume
            SCOPED_TRACE(op.what);
            EXPECT_EQ(errnoOf([&] { op.call(); }), v.error == EINVAL ? op.error : EROFS);
            EXPECT_EQ(readAll(*data), "data");
            EXPECT_EQ(readAll(*txt), "text\n");
        }
        volume->sync();
    }
    EXPECT_EQ(testsupport::readFile(path), std::string(image.begin(), image.end()));

    // Entries whose volume is gone refuse every change.
    auto volume = VolumeEntry::Open(MemoryDevice::Make(image, false));
    auto data = volume->fileByName("D");
    auto txt = volume->fileByName("T.TEXT");
    volume.reset();
    const std::function<int()> gone[] = {
        [&] { return writeString(*data, "x", 0); },
        [&] { return txt->write(text); },
        [&] { return data->truncate(1); },
        [&] { return data->truncateCommon(8); },
    };
    for (const auto& op : gone) {
        EXPECT_EQ(errnoOf([&] { op(); }), EROFS);
    }
    EXPECT_EQ(data->dataFileSize(), 4u);
}

// Plain text in, the page format on the volume, the same bytes back: whatever lines it holds,
// indented or not, ended or not, across pages. What the format cannot hold as it is is refused.
TEST(PascalTextWriter, PlainTextReadsBackByteForByte) {
    std::string pages;
    for (int i = 0; i < 120; ++i)
        pages += std::string(i % 9, ' ') + "line " + std::to_string(i) + "\n";
    const std::string texts[] = {
        "",
        "no end",
        "one\n",
        "\n\n\n",
        "   three spaces\n  two\n",
        std::string(300, ' ') + "deep\n" + std::string(5, ' '),
        std::string(1023, 'w') + "\n",
        pages,
        pages + "tail without an end",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        PascalBuilder b("V", 280);
        b.addText("T.TEXT", "old\n");
        Disk d(b);
        TextWriter writer(text);
        auto f = d.file("T.TEXT");
        d.volume->makeRoom(*f, uint64_t(writer.blocks() + 1) * 512);
        const int written = f->write(writer);
        EXPECT_EQ(written % 1024, 0);
        d.reopen();
        f = d.file("T.TEXT");
        EXPECT_EQ(f->blocks() % 2, 0u);
        EXPECT_EQ(readAll(*f), text);
        EXPECT_EQ(PascalBuilder::DecodeText(blockBytes(d.bytes(), f->firstBlock(), f->blocks())),
                  text);
    }
    for (const std::string& bad : {std::string("a\rb\n"), std::string("nul\0", 4),
                                   std::string("\x10!"), std::string(1024, 'x') + "\n"}) {
        SCOPED_TRACE(bad.substr(0, 8));
        EXPECT_EQ(testsupport::errnoOf([&] { TextWriter writer(bad); }), EINVAL);
    }
}
