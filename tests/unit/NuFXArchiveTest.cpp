/*
 * Tests the NuFX reader on real archives, checked against the manifest or known contents, and on
 * small archives built here with chosen formats, sizes and names. The usual path is to open an
 * archive, turn a record position into a record index, fetch the record, and extract a thread by
 * the thread's own index. Positions count from 0, while index 0 names neither a record nor a
 * thread, so the two must not be mixed up. The tests on real archives need the test data, and the
 * LZC cases need the compress tool.
 */
#include "NuFX/Archive.h"
#include "NuFX/Crc16.h"
#include "NuFX/Error.h"
#include "NuFX/Record.h"
#include "NuFXTestArchive.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

using namespace nufxtest;
using testsupport::sha256Hex;

namespace {

// The first disk-image thread of an archive, extracted.
NuFX::Error ExtractDisk(const std::string& path, std::string& data) {
    // Emptied first, so that an error before the extraction cannot leave an earlier caller's data
    // looking like a result.
    data.clear();
    std::unique_ptr<NuFX::Archive> archive;
    if (NuFX::Error e = NuFX::Archive::OpenReadOnly(path.c_str(), archive))
        return e;
    uint32_t count = 0;
    archive->recordCount(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = 0;
        const NuFX::Record* r = nullptr;
        if (NuFX::Error e = archive->recordIndexAt(i, index))
            return e;
        if (NuFX::Error e = archive->record(index, r))
            return e;
        for (unsigned t = 0; t < r->threadCount(); ++t)
            if (r->threadAt(t)->id() == NuFX::kThreadIDDiskImage)
                return Extract(*archive, r->threadAt(t)->index, data);
    }
    // Reached when no record holds a disk-image thread, an archive with no records included.
    return NuFX::kErrThreadNotFound;
}

std::string BZip2(const std::string& in) {
    // libbz2 asks for room of one percent more than the input plus 600 bytes, to hold data that
    // does not compress. For 1609 bytes that is 1609 + 16 + 600 = 2225.
    unsigned n = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    std::string out(n, '\0');
    // On entry n is the room in the buffer, and on return the length of the compressed data, which
    // is why the string is cut to n afterwards.
    BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()),
                             static_cast<unsigned>(in.size()), 9, 0, 0);
    out.resize(n);
    return out;
}

std::string WriteArchive(const testsupport::TempDir& dir, const std::string& name,
                         const std::string& bytes) {
    std::string path = dir.file(name);
    testsupport::writeFile(path, bytes);
    return path;
}

} // namespace

TEST(NuFXCrc16, MatchesTheBitwiseDefinition) {
    // The published check value of this CRC ("123456789" from 0) and both seeds over lengths
    // around the eight-byte stride.
    const std::string check = "123456789";
    EXPECT_EQ(NuFX::Crc16::Update(0, check.data(), check.size()), 0x31C3);
    std::string data = RandomBytes(100, 7);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100})
        for (uint16_t seed : {0x0000, 0xFFFF}) {
            // The bitwise helper from the test support takes the seed last, where Update takes it
            // first. At length 0 the two must still agree.
            std::string part = data.substr(0, n);
            EXPECT_EQ(NuFX::Crc16::Update(seed, part.data(), n), Crc16(part, seed))
                << n << " " << seed;
        }
}

TEST(NuFXErrors, EveryCodeHasItsOwnText) {
    std::vector<std::string> seen;
    // Relies on the codes running without a gap from kErrNone to kErrTooLarge. A code added after
    // kErrTooLarge is not covered until this bound moves.
    for (int e = NuFX::kErrNone; e <= NuFX::kErrTooLarge; ++e) {
        std::string text = NuFX::ErrorText(e);
        EXPECT_FALSE(text.empty()) << e;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
    // A number that is no known code must still give some text, not an empty string.
    EXPECT_STRNE(NuFX::ErrorText(9999), "");
}

TEST(NuFXRealArchives, DiskImagesExtractToTheManifestDigest) {
    PELLIX_REQUIRE_TESTDATA();
    int checked = 0;
    for (const testsupport::Json* e : testsupport::manifestEntries("container", "sdk")) {
        // Entries marked as not opening have no disk to compare, so they are passed over.
        if (!(*e)["expect_open"].asBool())
            continue;
        std::string image = (*e)["image"].asString();
        std::string data;
        ASSERT_EQ(ExtractDisk(testsupport::testDataPath(image), data), NuFX::kErrNone) << image;
        EXPECT_EQ(data.size(), static_cast<size_t>((*e)["sdk_disk_size"].asNumber())) << image;
        EXPECT_EQ(sha256Hex(data), (*e)["sdk_disk_sha256"].asString()) << image;
        ++checked;
    }
    // Without this, a manifest with no archive that opens would let the test pass having compared
    // nothing.
    EXPECT_GT(checked, 0);
}

TEST(NuFXRealArchives, LZW1FileThreadExpandsToTheOriginalText) {
    PELLIX_REQUIRE_TESTDATA();
    std::string path = testsupport::testDataPath("sdk/APPLE.II-LZW1.SHK");
    std::unique_ptr<NuFX::Archive> archive;
    ASSERT_EQ(NuFX::Archive::OpenReadOnly(path.c_str(), archive), NuFX::kErrNone);
    uint32_t count = 0, index = 0;
    archive->recordCount(count);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(archive->recordIndexAt(0, index), NuFX::kErrNone);
    const NuFX::Record* r = nullptr;
    ASSERT_EQ(archive->record(index, r), NuFX::kErrNone);
    EXPECT_EQ(r->filename(), "APPLE.II");
    EXPECT_EQ(r->version(), 1u);
    ASSERT_EQ(r->threadCount(), 3u);
    EXPECT_EQ(r->threadAt(0)->id(), NuFX::kThreadIDFilename);
    EXPECT_EQ(r->threadAt(1)->threadClass, NuFX::kClassMessage);
    // The data fork comes third, behind the filename and message threads. The position 2 only
    // finds the thread; the extraction below goes by its index field.
    const NuFX::Thread* data = r->threadAt(2);
    EXPECT_EQ(data->id(), NuFX::kThreadIDDataFork);
    EXPECT_EQ(data->format, NuFX::kFormatLZW1);
    EXPECT_EQ(r->threadAt(3), nullptr);

    std::string text;
    ASSERT_EQ(Extract(*archive, data->index, text), NuFX::kErrNone);
    EXPECT_EQ(text, testsupport::readFile(testsupport::testDataPath("sdk/APPLE.II.txt")));
    // The manifest says the same of the thread.
    for (const testsupport::Json* e :
         testsupport::manifestEntries("image", "sdk/APPLE.II-LZW1.SHK"))
        for (const testsupport::Json& t : (*e)["threads"].items())
            EXPECT_EQ(sha256Hex(text), t["sha256"].asString());
}

TEST(NuFXRealArchives, BinaryIIWrappedArchiveReadsEveryThread) {
    PELLIX_REQUIRE_TESTDATA();
    std::string path = testsupport::testDataPath("sdk/Samples.BXY");
    std::unique_ptr<NuFX::Archive> archive;
    ASSERT_EQ(NuFX::Archive::OpenReadOnly(path.c_str(), archive), NuFX::kErrNone);
    // The Binary II header takes 128 bytes, so the NuFX archive itself starts there and not at the
    // start of the file.
    EXPECT_EQ(archive->archiveOffset(), 128u);
    uint32_t count = 0;
    archive->recordCount(count);
    ASSERT_EQ(count, 6u);
    std::vector<std::string> names;
    int extracted = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = 0;
        const NuFX::Record* r = nullptr;
        ASSERT_EQ(archive->recordIndexAt(i, index), NuFX::kErrNone);
        ASSERT_EQ(archive->record(index, r), NuFX::kErrNone);
        names.push_back(r->filename());
        for (unsigned t = 0; t < r->threadCount(); ++t) {
            const NuFX::Thread* th = r->threadAt(t);
            // Filename and message threads are left out, so the total of 10 below counts
            // data-class threads only, over all six records.
            if (th->threadClass != NuFX::kClassData)
                continue;
            // Version 3 records: the thread CRC checks every one of these.
            std::string data;
            EXPECT_EQ(Extract(*archive, th->index, data), NuFX::kErrNone) << i << "/" << t;
            EXPECT_EQ(data.size(), th->threadEOF);
            ++extracted;
        }
    }
    EXPECT_EQ(names[1], "Charset.Map");
    EXPECT_EQ(names[4], "TEACH.SAMPLE");
    EXPECT_EQ(extracted, 10);
    std::string hello;
    // Both numbers are positions from 0: the third record and its second thread.
    ASSERT_EQ(ExtractAt(path, 2, 1, hello), NuFX::kErrNone);
    EXPECT_EQ(hello.substr(0, 5), "Hello");
}

TEST(NuFXFormats, EveryThreadFormatExpandsToItsData) {
    testsupport::TempDir dir;
    // The stored bytes go into the archive as they are, and the plain bytes are what extraction
    // must give back.
    struct Case {
        const char* what;
        uint16_t format;
        std::string plain;
        std::string stored;
    };
    std::string text = Text(20000, 1);
    // Made to strain the run-length layer under squeeze: 300 equal bytes are more than a one-byte
    // count can hold, delimiters come both as a run and alone, and the zeros and random bytes add
    // a long run and data with few repeats.
    std::string runs = std::string(300, 'A') + std::string(5, '\x90') + "xy\x90z" +
                       std::string(1000, '\0') + RandomBytes(300, 2);
    std::vector<Case> cases = {
        {"uncompressed", NuFX::kFormatUncompressed, text, text},
        {"squeeze text", NuFX::kFormatSqueeze, text, Squeeze(text)},
        {"squeeze runs and delimiters", NuFX::kFormatSqueeze, runs, Squeeze(runs)},
        {"squeeze random", NuFX::kFormatSqueeze, RandomBytes(5000, 3),
         Squeeze(RandomBytes(5000, 3))},
        {"squeeze one byte", NuFX::kFormatSqueeze, "Q", Squeeze("Q")},
        {"squeeze empty", NuFX::kFormatSqueeze, "", Squeeze("")},
        {"squeeze with its stand-alone header", NuFX::kFormatSqueeze, runs, Squeeze(runs, true)},
        // A run of delimiters: the escaped delimiter, then "repeat it four more times".
        {"squeeze delimiter run", NuFX::kFormatSqueeze, std::string(5, '\x90'), ""},
        {"deflate", NuFX::kFormatDeflate, text, ZlibDeflate(text, 9)},
        {"bzip2", NuFX::kFormatBZip2, runs, BZip2(runs)},
    };
    // Hand-made squeeze stream for the delimiter run: 0x90 0x00 (an escaped delimiter), then
    // 0x90 0x05 (the last byte, repeated to a run of five), then the end mark.
    {
        std::string tree;
        // The tree starts with its node count, 3, followed by two 16-bit children for each node. A
        // child of zero or more is a node number, and a negative one is a leaf holding -(value +
        // 1). The added 1 keeps byte 0x00 apart from node 0: it is stored as -1, or 0xFFFF, and
        // 0x90 as -145, or 0xFF6F.
        Put16(tree, 3);
        Put16(tree, static_cast<unsigned>(-(0x90 + 1)) & 0xFFFF); // node 0: 0 -> 0x90
        Put16(tree, 1);                                           //         1 -> node 1
        Put16(tree, static_cast<unsigned>(-(0x00 + 1)) & 0xFFFF); // node 1: 0 -> 0x00
        Put16(tree, 2);                                           //         1 -> node 2
        Put16(tree, static_cast<unsigned>(-(0x05 + 1)) & 0xFFFF); // node 2: 0 -> 0x05
        Put16(tree, static_cast<unsigned>(-(256 + 1)) & 0xFFFF);  //         1 -> end
        // Codes 0x90 "0", 0x00 "10", 0x05 "110", end "111": 0 10 0 110 111, from bit 0.
        tree += static_cast<char>(0b10110010);
        // The codes make ten bits, 0 1 0 0 1 1 0 1 and then 1 1. The first eight fill the byte
        // above from its lowest bit, giving 0xB2, and the last two make 0x03 here.
        tree += static_cast<char>(0b00000011);
        // The index is the place of the delimiter-run case in the list above, counted from 0. A
        // case inserted before it would shift this, so new ones belong after it.
        cases[7].stored = tree;
    }
    if (HaveTool("compress")) {
        // Codes of 12 bits number only 4096, so this much data, 100000 random bytes among it,
        // fills that table long before the end. The return to text afterwards makes the decoder go
        // on correctly past the random part.
        std::string big = Text(300000, 4) + RandomBytes(100000, 5) + Text(200000, 6);
        for (int bits : {12, 16}) {
            std::string in = dir.file("lzc.in");
            testsupport::writeFile(in, big);
            ASSERT_TRUE(
                Shell("compress -c -b" + std::to_string(bits) + " < " + in + " > " + in + ".Z"));
            std::string z = testsupport::readFile(in + ".Z");
            uint16_t format = bits == 12 ? NuFX::kFormatLZC12 : NuFX::kFormatLZC16;
            // The three bytes cut off for the second case are the two magic bytes of compress and
            // the byte that gives the maximum code width. Without them only the thread format
            // tells 12 bits from 16.
            cases.push_back({bits == 12 ? "LZC 12 bit" : "LZC 16 bit", format, big, z});
            // The same codes without the compress header.
            cases.push_back({"LZC without its header", format, big, z.substr(3)});
        }
    } else {
        // A missing tool fails the test instead of skipping it, but the failure is not fatal, so
        // the cases already in the list still run.
        ADD_FAILURE() << "compress (package ncompress) is not installed; scripts/setup adds it";
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As a file's data fork, sized by the thread...
        TestRecord file = FileRecord("F", "");
        // Thread 0 carries the filename, so the data fork built with the case's format replaces
        // thread 1. Its last argument is the plain length, which sizes the output.
        file.threads[1] =
            DataThread(0, c.format, c.stored, c.plain, static_cast<uint32_t>(c.plain.size()));
        std::string data;
        std::string path = WriteArchive(dir, "f.shk", BuildArchive({file}));
        ASSERT_EQ(ExtractAt(path, 0, 1, data), NuFX::kErrNone);
        EXPECT_EQ(data, c.plain);
        // ...and as a disk image, sized by the record, padded to whole blocks.
        if (c.plain.empty() || c.plain.size() % 512 != 0)
            continue;
        TestRecord disk = DiskRecord("D", c.format, c.stored, c.plain);
        path = WriteArchive(dir, "d.sdk", BuildArchive({disk}));
        ASSERT_EQ(ExtractAt(path, 0, 1, data), NuFX::kErrNone);
        EXPECT_EQ(data, c.plain);
    }
}

TEST(NuFXFormats, DiskImageSizeComesFromTheRecord) {
    testsupport::TempDir dir;
    std::string image = RandomBytes(4096, 8);
    // For a disk image the storage type serves as the block size and the extra type as the block
    // count. The last field is the size the record should work out from them, such as 256 * 16 =
    // 4096.
    struct Case {
        uint16_t storageType;
        uint32_t extraType;
        uint32_t threadEOF;
        uint64_t size;
    };
    const Case cases[] = {
        {512, 8, 0, 4096},    // the thread length left at 0
        {512, 8, 4096, 4096}, // both agree
        {256, 16, 0, 4096},   // a block size other than 512
        {2, 8, 0, 4096},      // a ProDOS storage type left in place: 512-byte blocks
        {512, 0, 4096, 4096}, // no block count: the thread length decides
        {512, 4, 0, 2048},    // fewer blocks than the data: a prefix is not the image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.storageType << " x " << c.extraType);
        TestRecord r =
            DiskRecord("D", NuFX::kFormatDeflate, ZlibDeflate(image, 9), image, c.threadEOF);
        // Set after the record is built, so that the block size and count under test replace the
        // ones DiskRecord chose.
        r.storageType = c.storageType;
        r.extraType = c.extraType;
        std::string path = WriteArchive(dir, "d.sdk", BuildArchive({r}));
        std::unique_ptr<NuFX::Archive> archive;
        ASSERT_EQ(NuFX::Archive::OpenReadOnly(path.c_str(), archive), NuFX::kErrNone);
        const NuFX::Record* record = nullptr;
        ASSERT_EQ(archive->record(1, record), NuFX::kErrNone);
        // Asks for the size before extracting, so a wrong calculation shows apart from a failure
        // to expand the data.
        EXPECT_EQ(record->uncompressedSize(*record->threadAt(1)), c.size);
        std::string data;
        NuFX::Error e = Extract(*archive, record->threadAt(1)->index, data);
        if (c.size == image.size()) {
            EXPECT_EQ(e, NuFX::kErrNone);
            EXPECT_EQ(data, image);
        } else {
            // Here the record declares 512 * 4 = 2048 bytes while the stream expands to 4096.
            // Extraction has to report the mismatch rather than hand back the first half.
            EXPECT_EQ(e, NuFX::kErrSizeMismatch);
        }
    }
}

TEST(NuFXRecords, NamesPositionsAndIndexes) {
    testsupport::TempDir dir;
    TestRecord old = FileRecord("", "old data");
    old.version = 0;
    old.threads.erase(old.threads.begin()); // no filename thread: the header holds the name
    old.oldName = "OLD.NAME";
    TestRecord both = FileRecord("THREAD.NAME", "new data");
    // This record has a name in its header and another in a filename thread, and the thread's name
    // must win.
    both.oldName = "IGNORED";
    std::string image = std::string(512, 'D');
    std::string path = WriteArchive(
        dir, "a.shk",
        BuildArchive({old, both, DiskRecord("DISK", NuFX::kFormatUncompressed, image, image)},
                     true));

    // The archive was built with the wrapper flag set, hence the offset of 128. Record positions
    // and indexes must work the same behind it.
    std::unique_ptr<NuFX::Archive> archive;
    ASSERT_EQ(NuFX::Archive::OpenReadOnly(path.c_str(), archive), NuFX::kErrNone);
    EXPECT_EQ(archive->archiveOffset(), 128u);
    uint32_t count = 0;
    archive->recordCount(count);
    ASSERT_EQ(count, 3u);
    std::vector<uint32_t> threadIndexes;
    const char* names[] = {"OLD.NAME", "THREAD.NAME", "DISK"};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = 0;
        const NuFX::Record* r = nullptr;
        ASSERT_EQ(archive->recordIndexAt(i, index), NuFX::kErrNone);
        ASSERT_EQ(archive->record(index, r), NuFX::kErrNone);
        EXPECT_EQ(r->index(), index);
        EXPECT_EQ(r->filename(), names[i]);
        for (unsigned t = 0; t < r->threadCount(); ++t)
            threadIndexes.push_back(r->threadAt(t)->index);
    }
    // Thread indexes are unique across the archive and never 0.
    std::vector<uint32_t> sorted = threadIndexes;
    // Sorting brings equal indexes side by side for adjacent_find and puts the smallest first, so
    // one look at the front rules out 0 for all of them.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_NE(sorted.front(), 0u);
    std::string data;
    // The first index collected belongs to the data thread of the first record, because that
    // record's filename thread was erased.
    EXPECT_EQ(Extract(*archive, threadIndexes[0], data), NuFX::kErrNone);
    EXPECT_EQ(data, "old data");

    uint32_t index = 0;
    const NuFX::Record* r = nullptr;
    // With three records, position 3 is the first past the end. Indexes run from 1, so 0 and 4 lie
    // just outside on either side, and each must give an error rather than a neighbouring record.
    EXPECT_EQ(archive->recordIndexAt(3, index), NuFX::kErrRecordNotFound);
    EXPECT_EQ(archive->record(0, r), NuFX::kErrRecordNotFound);
    EXPECT_EQ(archive->record(4, r), NuFX::kErrRecordNotFound);
    EXPECT_EQ(Extract(*archive, 9999, data), NuFX::kErrThreadNotFound);
}
