#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"
#include "support/MemoryDevice.h"
#include "support/Thrown.h"
#include "support/Patterns.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using Pascal::FileEntry;
using Pascal::VolumeEntry;
using testsupport::MemoryDevice;
using testsupport::errnoOf;
using testsupport::patternString;
using Tools::PascalBuilder;

namespace {

std::shared_ptr<VolumeEntry> load(const PascalBuilder& b, bool readOnly = true) {
    return VolumeEntry::Open(MemoryDevice::Make(b.build(), readOnly));
}

std::string readAll(FileEntry& f, unsigned offset = 0, unsigned size = ~0u) {
    unsigned total = f.fileSize();
    unsigned want = offset < total ? std::min<unsigned>(size, total - offset) : 0;
    std::string out(want + 16, '\xAA');
    unsigned got =
        f.read(reinterpret_cast<uint8_t*>(out.data()), size == ~0u ? want : size, offset);
    EXPECT_EQ(got, want) << "offset " << offset << " size " << size;
    // Nothing is written past what the read reports.
    EXPECT_EQ(out.substr(got), std::string(out.size() - got, '\xAA'));
    out.resize(got);
    return out;
}

// A text file whose raw run is the given bytes after the 1024-byte header page.
std::string rawText(const std::string& pages) {
    return std::string(1024, '\0') + pages;
}

} // namespace

TEST(PascalDataFile, ReadsAtBlockBoundaries) {
    PascalBuilder b("V", 280);
    std::string three = patternString(3 * 512);
    std::string partial = patternString(1124);
    b.addFile("FULL", 2, three);
    b.addFile("PART", 5, partial);
    auto& none = b.addFile("NONE", 2, "");
    none.firstBlock = 12; // [12, 12)
    none.lastBlock = 12;
    auto v = load(b);
    auto full = v->fileAtIndex(0), part = v->fileAtIndex(1), empty = v->fileAtIndex(2);
    EXPECT_EQ(full->fileSize(), 1536u);
    EXPECT_EQ(part->fileSize(), 1124u);
    EXPECT_EQ(part->lastByte(), 100u);
    EXPECT_EQ(empty->fileSize(), 0u);
    EXPECT_EQ(readAll(*empty), "");

    EXPECT_EQ(readAll(*part, 600, 1000), partial.substr(600));
    EXPECT_EQ(readAll(*full, 1020, 10), three.substr(1020, 10));
    const unsigned offsets[] = {0, 1, 100, 511, 512, 513, 1023, 1024, 1025, 1123, 1124, 1500};
    const unsigned sizes[] = {0, 1, 2, 100, 511, 512, 513, 1024, 1100, 5000};
    for (unsigned off : offsets)
        for (unsigned size : sizes) {
            EXPECT_EQ(readAll(*part, off, size), off < 1124 ? partial.substr(off, size) : "")
                << off << " " << size;
            EXPECT_EQ(readAll(*full, off, size), off < 1536 ? three.substr(off, size) : "")
                << off << " " << size;
        }
    // Offsets near the top of the range do not wrap into the file.
    uint8_t buf[8];
    EXPECT_EQ(part->read(buf, 8, 0xFFFFFFFCu), 0u);
    EXPECT_EQ(part->read(buf, 0xFFFFFFFFu, 1120), 4u);
}

TEST(PascalDataFile, DamagedLastByteStaysInsideTheRun) {
    struct Case {
        unsigned lastByte;
        unsigned size;
    } cases[] = {{0, 1024}, {1, 1025}, {512, 1536}, {513, 1536}, {65535, 1536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastByte);
        PascalBuilder b("V", 280);
        b.addFile("D", 2, patternString(1536)).lastByte = c.lastByte;
        b.addFile("NEXT", 2, std::string(512, 'N'));
        auto v = load(b);
        auto f = v->fileAtIndex(0);
        EXPECT_EQ(f->fileSize(), c.size);
        EXPECT_EQ(readAll(*f), patternString(1536).substr(0, c.size));
    }
}

TEST(PascalTextFile, DecodesPages) {
    std::string page1 = std::string("\x10%XYZ\r", 6) + std::string("\x10 ", 2) +
                        std::string("A\x10\0(B\r", 6) + "\x80\xFF\r" + std::string("\x10\x10Q", 3);
    struct Case {
        const char* name;
        std::string pages;
        std::string text;
    } cases[] = {
        {"runs, empty run, zero inside a run, high bytes, DLE count below 32", page1,
         "     XYZ\nA        B\n\x80\xFF\nQ"},
        {"page of zeros", std::string(1024, '\0'), ""},
        {"longest run", std::string("\x10\xFFx", 3), std::string(223, ' ') + "x"},
        {"trailing DLE is dropped, next page starts clean",
         std::string("AB\x10", 3) + std::string(1021, '\0') + "!\r", "AB!\n"},
        {"DLE as the last byte of a one-block last page", std::string("AB\x10", 3), "AB"},
        {"lone CR lines", "\r\r\r", "\n\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PascalBuilder b("V", 280);
        b.addFile("T.TEXT", 3, rawText(c.pages));
        auto v = load(b);
        auto f = v->fileAtIndex(0);
        EXPECT_EQ(f->fileSize(), c.text.size());
        EXPECT_EQ(readAll(*f), c.text);
        EXPECT_EQ(PascalBuilder::DecodeText(rawText(c.pages)), c.text);
    }
}

TEST(PascalTextFile, PageCountsAndSizes) {
    struct Case {
        unsigned blocks;
        unsigned lastByte;
        unsigned rawOfLastPage; // 0 when there is no page
    } cases[] = {{2, 512, 0}, {3, 100, 100}, {4, 100, 612}, {6, 512, 1024}, {5, 7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        // Every raw byte a letter: the decoded size is the raw length of the pages.
        std::string raw = std::string(1024, '\0') + std::string((c.blocks - 2) * 512, 'k');
        PascalBuilder b("V", 280);
        auto& file = b.addFile("T.TEXT", 3, raw);
        file.lastByte = c.lastByte;
        auto v = load(b);
        auto f = v->fileAtIndex(0);
        unsigned pages = (c.blocks - 2 + 1) / 2;
        unsigned expected = pages ? (pages - 1) * 1024 + c.rawOfLastPage : 0;
        EXPECT_EQ(f->fileSize(), expected);
        EXPECT_EQ(readAll(*f), std::string(expected, 'k'));
    }
}

// Cutting a page at every raw length, as a one-block and as a two-block last page, decodes
// exactly the bytes before the cut; a lastByte above 512 never reads past the page.
TEST(PascalTextFile, EveryRawLengthOfTheLastPage) {
    std::string unit = std::string("ab\x10(c\rd\0e\x10", 10);
    std::string page;
    while (page.size() < 1024)
        page += unit;
    page.resize(1024);
    std::string next = "NEXT\r";
    for (unsigned blocks : {1u, 2u})
        for (unsigned lastByte = 0; lastByte <= 520; ++lastByte) {
            SCOPED_TRACE(testing::Message() << blocks << " blocks, lastByte " << lastByte);
            unsigned raw = (blocks - 1) * 512 + std::min(lastByte, 512u);
            PascalBuilder b("V", 64);
            auto& f = b.addFile("T.TEXT", 3, rawText(page.substr(0, blocks * 512)));
            f.lastByte = lastByte;
            // A file behind it whose bytes would show if the page ran long.
            b.addFile("N.TEXT", 3, rawText(next));
            auto v = load(b);
            std::string expected = PascalBuilder::DecodeText(rawText(page.substr(0, raw)));
            EXPECT_EQ(readAll(*v->fileAtIndex(0)), expected);
        }
}

TEST(PascalTextFile, ReadsCrossingPages) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text +=
            std::string(i % 9, ' ') + "line " + std::to_string(i) + std::string(i % 40, '*') + "\n";
    std::string raw = PascalBuilder::EncodeText(text);
    // An empty page in the middle decodes to nothing and is passed over.
    raw.insert(1024 + 3 * 1024, std::string(1024, '\0'));
    ASSERT_GE(raw.size(), 8u * 1024);
    PascalBuilder b("V", 280);
    b.addFile("T.TEXT", 3, raw);
    auto v = load(b);
    auto f = v->fileAtIndex(0);
    ASSERT_EQ(f->fileSize(), text.size());
    EXPECT_EQ(readAll(*f), text);
    for (unsigned size : {1u, 7u, 1000u, 1024u, 3000u, 9000u})
        for (unsigned off = 0; off < text.size(); off += 97)
            ASSERT_EQ(readAll(*f, off, size), text.substr(off, size)) << off << " " << size;
    // Read sequentially in 4096-byte requests, as the kernel would.
    std::string joined;
    for (unsigned off = 0; off < text.size(); off += 4096)
        joined += readAll(*f, off, 4096);
    EXPECT_EQ(joined, text);
}

TEST(PascalTextFile, KindChangeRecomputesTheSize) {
    PascalBuilder b("V", 280);
    b.addFile("D", 5, rawText(std::string("\x10#x\r", 4)));
    auto v = load(b, false);
    auto f = v->fileAtIndex(0);
    EXPECT_EQ(f->fileSize(), 1028u);
    f->setFileKind(3);
    EXPECT_EQ(f->fileSize(), 5u);
    EXPECT_EQ(readAll(*f), "   x\n");
    f->setFileKind(5);
    EXPECT_EQ(f->fileSize(), 1028u);
}

// A read fails, never reads as the end of the file.
TEST(PascalFileEntry, ReadAfterTheVolumeIsGone) {
    PascalBuilder b("V", 280);
    b.addFile("D", 5, "data");
    b.addText("T.TEXT", "text\n");
    auto v = load(b);
    auto data = v->fileAtIndex(0), text = v->fileAtIndex(1);
    v.reset();
    uint8_t buf[16];
    EXPECT_EQ(errnoOf([&] { data->read(buf, 4, 0); }), EIO);
    EXPECT_EQ(errnoOf([&] { text->fileSize(); }), EIO);
    // Only the in-memory kind changes.
    data->setFileKind(3);
    EXPECT_EQ(data->fileKind(), 3u);
}

TEST(PascalFileEntry, Uncompress) {
    struct Case {
        std::string in;
        bool changed;
        std::string out;
    } cases[] = {
        {std::string("\x10#x", 3), true, "   x"},
        {std::string("\x10 ", 2), true, ""},
        {std::string("\x10\x05y", 3), true, "y"},
        {std::string("\x10\xFF", 2), true, std::string(223, ' ')},
        {"abc", false, "abc"},
        {std::string("\x10", 1), false, std::string("\x10", 1)},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string line = c.in;
        EXPECT_EQ(FileEntry::Uncompress(line), c.changed);
        EXPECT_EQ(line, c.out);
    }
}

// Plain characters are scanned many at a time: padding, DLE and CR at every position of such a
// scan, in runs of every length, next to high bytes and other control bytes, decode as they do
// one byte at a time, whole and in requests that start anywhere.
TEST(PascalTextFile, DecodesRunsOfEveryLength) {
    struct Case {
        const char* what;
        unsigned longestRun; // plain runs of 0 to this many bytes, each ended by a special byte
    } cases[] = {{"short", 3}, {"lines", 40}, {"past a vector", 70}, {"long", 600}};
    const char specials[] = {'\0', '\x10', '\r'};
    const char plain[] = {'a', 'Z', ' ', '\x01', '\x0F', '\x11', '\x1F', '\x7F', '\x80', '\xFF'};
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245 + 12345, seed >> 8; };
    // Shifted by every amount up to two vectors, so that runs end at every distance from the
    // end of a page and from the end of the output.
    for (const Case& c : cases)
        for (unsigned shift = 0; shift < 32; ++shift) {
            SCOPED_TRACE(testing::Message() << c.what << ", shifted by " << shift);
            std::string pages(shift, 'q');
            while (pages.size() < 12 * 1024) {
                for (unsigned n = next() % (c.longestRun + 1); n > 0; --n)
                    pages += plain[next() % sizeof plain];
                pages += specials[next() % 3];
            }
            pages.resize(12 * 1024);
            PascalBuilder b("V", 280);
            b.addFile("T.TEXT", 3, rawText(pages));
            auto v = load(b);
            auto f = v->fileAtIndex(0);
            const std::string text = PascalBuilder::DecodeText(rawText(pages));
            ASSERT_EQ(f->fileSize(), text.size());
            EXPECT_EQ(readAll(*f), text);
            for (unsigned size : {5u, 1024u, 4096u})
                for (unsigned off = 0; off < text.size(); off += 331)
                    ASSERT_EQ(readAll(*f, off, size), text.substr(off, size)) << off << " " << size;
        }
}
