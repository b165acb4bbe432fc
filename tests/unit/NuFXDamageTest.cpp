/*
 * Damages small built archives and real ones, one spot at a time, and checks at which stage and
 * with which error the reader refuses them. Each damaged copy is written to a temporary file and
 * handed to Try, which opens it, finds a record, picks a thread and extracts it, stopping at the
 * first error. The resulting Outcome is then compared with a table of expected stages and errors.
 * Where exact errors cannot be predicted, under cuts and bit flips, the check is only that a
 * success carries the right data.
 */
#include "NuFX/Archive.h"
#include "NuFX/Error.h"
#include "NuFXTestArchive.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

using namespace nufxtest;

namespace {

// Where a damaged archive is turned away: on opening, on reading its record, or on
// extracting its thread.
enum Stage { kOpen, kRecord, kExtract, kNowhere };

// The data count only with kNowhere. A refusal on opening or at the record leaves them empty, and
// one while extracting leaves whatever Extract had put there.
struct Outcome {
    Stage stage;
    NuFX::Error error;
    std::string data;
};

// Position is the record's place in the archive and thread its place within that record.
// Extraction wants the thread's own index, so both are looked up first. A record without that
// thread counts as a refusal at the record stage.
Outcome Try(const std::string& path, uint32_t position, unsigned thread) {
    std::unique_ptr<NuFX::Archive> archive;
    if (NuFX::Error e = NuFX::Archive::OpenReadOnly(path.c_str(), archive))
        return {kOpen, e, ""};
    uint32_t index = 0;
    const NuFX::Record* record = nullptr;
    if (NuFX::Error e = archive->recordIndexAt(position, index))
        return {kRecord, e, ""};
    if (NuFX::Error e = archive->record(index, record))
        return {kRecord, e, ""};
    const NuFX::Thread* t = record->threadAt(thread);
    if (!t)
        return {kRecord, NuFX::kErrThreadNotFound, ""};
    // Extraction is assumed to fail until it returns no error; only then does the stage become
    // kNowhere.
    Outcome o{kExtract, NuFX::kErrNone, ""};
    o.error = Extract(*archive, t->index, o.data);
    if (!o.error)
        o.stage = kNowhere;
    return o;
}

// An LZW/2 chunk of 4096 plain bytes whose codes are given, 9 bits each.
std::string LZW2Chunk(const std::vector<unsigned>& codes) {
    std::string s;
    s += '\0';   // volume
    s += '\xDB'; // run delimiter
    Put16(s, 0x8000 | 4096);
    Put16(s, 0); // chunk length, not relied on
    // Codes are packed lowest bit first, and at most 7 bits wait in acc when the next 9 come in.
    // 'A' and 0x1FF give the bytes 41 FE 03: 41 goes out with one bit left, FE follows, and the
    // last two bits make 03.
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned c : codes) {
        acc |= c << bits;
        bits += 9;
        while (bits >= 8) {
            s += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    }
    // The bits left over go out in a last byte padded with zeros; without it the final code would
    // be cut short.
    if (bits)
        s += static_cast<char>(acc & 0xFF);
    return s;
}

} // namespace

TEST(NuFXDamage, EachDamageGivesItsError) {
    testsupport::TempDir dir;
    std::string image = Text(8192, 11);
    TestRecord good = DiskRecord("D", NuFX::kFormatDeflate, ZlibDeflate(image, 9), image);
    const std::string base = BuildArchive({good});
    const size_t rec = kFirstRecord;
    // The changes below count from this header: the format is at 2, the thread CRC at 6 and the
    // stored length at 12.
    const size_t diskHeader = ThreadHeaderAt(rec, good, 1);

    struct Case {
        const char* what;
        std::string bytes;
        Stage stage;
        NuFX::Error error;
    };
    std::vector<Case> cases;
    // Works on a copy of base, so one case's damage never carries into the next.
    auto damaged = [&](auto change) {
        std::string s = base;
        change(s);
        return s;
    };
    cases.push_back({"intact", base, kNowhere, NuFX::kErrNone});
    cases.push_back({"empty file", "", kOpen, NuFX::kErrNotNuFX});
    cases.push_back({"not an archive", RandomBytes(4096, 1), kOpen, NuFX::kErrNotNuFX});
    // 40 bytes are fewer than the 48 that come before the first record, and this counts as no
    // archive rather than as a truncated one.
    cases.push_back({"cut inside the master header", base.substr(0, 40), kOpen, NuFX::kErrNotNuFX});
    cases.push_back({"master header CRC", damaged([](std::string& s) { s[0x0C] ^= 1; }), kOpen,
                     NuFX::kErrBadMasterHeaderCRC});
    cases.push_back({"record signature", damaged([&](std::string& s) { s[rec] = 'X'; }), kRecord,
                     NuFX::kErrBadRecordHeader});
    cases.push_back({"record header CRC", damaged([&](std::string& s) { s[rec + 0x16] ^= 1; }),
                     kRecord, NuFX::kErrBadRecordHeaderCRC});
    cases.push_back(
        {"cut inside the record header", base.substr(0, rec + 30), kRecord, NuFX::kErrTruncated});
    cases.push_back({"cut inside the thread headers", base.substr(0, diskHeader + 8), kRecord,
                     NuFX::kErrTruncated});
    // Refused already at the record, because the thread's stored length is held against the file's
    // size before any data are expanded.
    cases.push_back({"cut inside the thread data", base.substr(0, base.size() - 10), kRecord,
                     NuFX::kErrTruncated});
    // The record CRC covers the thread headers too, so it is made good after the change. Otherwise
    // the case would end in kErrBadRecordHeaderCRC and never reach the check it is for.
    cases.push_back({"thread length past the end of the file", damaged([&](std::string& s) {
                         Set32(s, diskHeader + 12, 0xFFFFFFF0);
                         FixRecordCRC(s, rec, good);
                     }),
                     kRecord, NuFX::kErrTruncated});
    // The CRC is left wrong here, so the size has to be checked before it. At 16 bytes a thread
    // header, 0x10000000 threads need exactly 2^32 bytes, which would wrap to 0 in 32-bit
    // arithmetic.
    cases.push_back({"thread count past the end of the file",
                     damaged([&](std::string& s) { Set32(s, rec + 0x0A, 0x10000000); }), kRecord,
                     NuFX::kErrTruncated});
    // The master header's CRC is redone over its 40 bytes from offset 8. Try asks for the first
    // record only, so the absent second one is not noticed.
    cases.push_back({"more records announced than there are", damaged([](std::string& s) {
                         Set32(s, 8, 2);
                         Set16(s, 6, Crc16(s.substr(8, 40), 0));
                     }),
                     kNowhere, NuFX::kErrNone});
    cases.push_back({"unknown thread format", damaged([&](std::string& s) {
                         Set16(s, diskHeader + 2, 9);
                         FixRecordCRC(s, rec, good);
                     }),
                     kExtract, NuFX::kErrUnsupportedFormat});
    cases.push_back({"thread CRC", damaged([&](std::string& s) {
                         Set16(s, diskHeader + 6, 0x1234);
                         FixRecordCRC(s, rec, good);
                     }),
                     kExtract, NuFX::kErrBadThreadCRC});
    cases.push_back({"compressed data", damaged([](std::string& s) { s[s.size() - 30] ^= 0x55; }),
                     kExtract, NuFX::kErrBadData});
    // The image is 8192 bytes, 16 blocks of 512. The claims of 17 and, below, 15 blocks miss it by
    // one on either side.
    cases.push_back({"record claims more blocks than the data hold", damaged([&](std::string& s) {
                         Set32(s, rec + 0x1A, 17);
                         FixRecordCRC(s, rec, good);
                     }),
                     kExtract, NuFX::kErrSizeMismatch});
    cases.push_back({"record claims fewer blocks than the data hold", damaged([&](std::string& s) {
                         Set32(s, rec + 0x1A, 15);
                         FixRecordCRC(s, rec, good);
                     }),
                     kExtract, NuFX::kErrSizeMismatch});
    {
        // Version 2 records check the stored bytes: a change there is caught even when the
        // data still expand.
        TestRecord v2 = DiskRecord("D", NuFX::kFormatUncompressed, image, image);
        v2.version = 2;
        std::string bytes = BuildArchive({v2});
        cases.push_back({"version 2 record", bytes, kNowhere, NuFX::kErrNone});
        // Uncompressed data have no decoder to stumble over the change, so the CRC alone can catch
        // it.
        bytes[bytes.size() - 100] ^= 1;
        cases.push_back({"version 2 thread CRC", bytes, kExtract, NuFX::kErrBadThreadCRC});
        // Records before version 2 have no thread CRC at all.
        TestRecord v1 = v2;
        v1.version = 1;
        cases.push_back({"version 1 record", BuildArchive({v1}), kNowhere, NuFX::kErrNone});
    }
    {
        // Uncompressed data shorter than the record's image.
        TestRecord r = DiskRecord("D", NuFX::kFormatUncompressed, image.substr(0, 4096), image);
        cases.push_back(
            {"uncompressed data too short", BuildArchive({r}), kExtract, NuFX::kErrSizeMismatch});
    }
    {
        // 'A', then code 0x1FF, far beyond the next free entry 0x101.
        std::string plain(4096, 'A');
        TestRecord r = DiskRecord("D", NuFX::kFormatLZW2, LZW2Chunk({'A', 0x1FF}), plain);
        // 8 blocks of 512 bytes match the 4096 of the chunk, so the size agrees and the codes
        // alone are at fault.
        r.extraType = 8;
        cases.push_back(
            {"code not in the LZW table", BuildArchive({r}), kExtract, NuFX::kErrBadData});
        // 0x141 is 'A' with the ninth bit set. A decoder that kept only the low 8 bits would take
        // it for a plain byte.
        TestRecord r2 = DiskRecord("D", NuFX::kFormatLZW2, LZW2Chunk({0x141}), plain);
        r2.extraType = 8;
        cases.push_back(
            {"first LZW code is not a byte", BuildArchive({r2}), kExtract, NuFX::kErrBadData});
        // These codes are all valid: 0x102 is the entry just being made, the previous string 'A'
        // plus its own first byte. They expand to 1 + 1 + 2 = 4 bytes of the 4096 due.
        TestRecord r3 = DiskRecord("D", NuFX::kFormatLZW2, LZW2Chunk({'A', 'A', 0x102}), plain);
        r3.extraType = 8;
        cases.push_back({"LZW codes run out before the chunk is full", BuildArchive({r3}), kExtract,
                         NuFX::kErrBadData});
    }
    {
        std::string plain = Text(3000, 12);
        TestRecord r = FileRecord("F", "");
        r.threads[1] = DataThread(0, NuFX::kFormatSqueeze, Squeeze(plain, true), plain, 3000);
        std::string bytes = BuildArchive({r});
        // The stand-alone header's checksum sits right after the magic at the data's start.
        size_t data = bytes.size() - r.threads[1].stored.size();
        bytes[data + 2] ^= 1;
        cases.push_back({"squeeze checksum", bytes, kExtract, NuFX::kErrBadDataCRC});
    }

    // A case expected to succeed must hold the same image, since its data are compared with it.
    // Thread 1 is the disk or file data; thread 0 is the filename.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("x.sdk");
        testsupport::writeFile(path, c.bytes);
        Outcome o = Try(path, 0, 1);
        EXPECT_EQ(o.stage, c.stage);
        EXPECT_EQ(o.error, c.error) << NuFX::ErrorText(o.error);
        if (o.stage == kNowhere) {
            EXPECT_EQ(o.data, image);
        }
    }
}

TEST(NuFXDamage, RealArchivesWithBadCRCs) {
    PELLIX_REQUIRE_TESTDATA();
    testsupport::TempDir dir;
    struct Case {
        const char* image;
        size_t offset; // of the byte to change
        NuFX::Error error;
    };
    // kErrNone in this table does not mean success: it stands for a case where one of several
    // errors will do.
    const Case cases[] = {
        // LZW/1 keeps its CRC in front of the data (which start at 388).
        {"sdk/SIMPLE.DOS.SDK", 388, NuFX::kErrBadDataCRC},
        {"sdk/APPLE.II-LZW1.SHK", 389, NuFX::kErrBadDataCRC},
        // A byte of the LZW/2 codes: the table or the thread CRC notices.
        {"sdk/Apple_Pascal1.sdk", 50000, NuFX::kErrNone},
        // Uncompressed: only the thread CRC can tell.
        {"sdk/extended-uncompressed.sdk", 20000, NuFX::kErrBadThreadCRC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        std::string bytes = testsupport::readFile(testsupport::testDataPath(c.image));
        // Flipping a bit, rather than storing a fixed value, makes sure the byte really changes.
        bytes[c.offset] ^= 0x10;
        std::string path = dir.file("x.sdk");
        testsupport::writeFile(path, bytes);
        Outcome o = Try(path, 0, 2);
        EXPECT_EQ(o.stage, kExtract);
        if (c.error) {
            EXPECT_EQ(o.error, c.error) << NuFX::ErrorText(o.error);
        } else {
            EXPECT_TRUE(o.error == NuFX::kErrBadData || o.error == NuFX::kErrBadThreadCRC ||
                        o.error == NuFX::kErrSizeMismatch)
                << NuFX::ErrorText(o.error);
        }
    }
}

// Every cut and a spread of flipped bytes: never a crash or a hang, and never a success with
// data other than the archive's own.
TEST(NuFXDamage, TruncatedAndMutatedArchivesNeverYieldWrongData) {
    testsupport::TempDir dir;
    struct Sample {
        std::string bytes;
        unsigned thread; // position of the data thread in record 0
        std::string expected;
    };
    std::vector<Sample> archives;
    std::string image = Text(16384, 13);
    archives.push_back(
        {BuildArchive({DiskRecord("D", NuFX::kFormatDeflate, ZlibDeflate(image, 9), image)}), 1,
         image});
    // 0x90 is the run marker in squeezed data, so a long run of it tests both the runs and the
    // escape. The 5000 + 600 bytes are the 5600 given as the thread's length.
    std::string plain = Text(5000, 14) + std::string(600, '\x90');
    TestRecord sq = FileRecord("F", "");
    sq.threads[1] = DataThread(0, NuFX::kFormatSqueeze, Squeeze(plain), plain, 5600);
    archives.push_back({BuildArchive({sq}), 1, plain});
    if (!testsupport::testDataDir().empty())
        for (const char* name :
             {"sdk/SIMPLE.DOS.SDK", "sdk/APPLE.II-LZW1.SHK", "sdk/Apple_Pascal1.sdk"}) {
            std::string path = testsupport::testDataPath(name);
            // What the reader extracts from the undamaged file becomes the expected data, so these
            // samples check that damage changes nothing, not that the first reading was right.
            Outcome o = Try(path, 0, 2);
            ASSERT_EQ(o.error, NuFX::kErrNone) << name;
            archives.push_back({testsupport::readFile(path), 2, o.data});
        }

    std::string path = dir.file("x.shk");
    for (const auto& [bytes, thread, expected] : archives) {
        testsupport::writeFile(path, bytes);
        // The undamaged archive has to read first, or the refusals below would prove nothing.
        ASSERT_EQ(Try(path, 0, thread).error, NuFX::kErrNone);
        // Keeps the number of cuts in the hundreds: every third length up to 1500 bytes, and
        // beyond that a step of size / 500, which is at least 3. A 20000-byte archive is cut every
        // 40 bytes.
        size_t step = bytes.size() > 1500 ? bytes.size() / 500 : 3;
        for (size_t cut = 0; cut < bytes.size(); cut += step) {
            testsupport::writeFile(path, bytes.substr(0, cut));
            Outcome o = Try(path, 0, thread);
            EXPECT_NE(o.stage, kNowhere) << "cut at " << cut;
        }
        std::string random = RandomBytes(4000, static_cast<uint32_t>(bytes.size()));
        for (int i = 0; i < 600; ++i) {
            std::string m = bytes;
            // Two random bytes give an offset of 0 to 65535 past the master header; the casts keep
            // a signed char from making it negative. Reduced modulo the size, an offset past the
            // end wraps round and may also hit the master header.
            size_t at = 48 + static_cast<unsigned char>(random[i * 4]) * 256u +
                        static_cast<unsigned char>(random[i * 4 + 1]);
            at %= m.size();
            m[at] ^= static_cast<char>(1 << (random[i * 4 + 2] & 7));
            testsupport::writeFile(path, m);
            Outcome o = Try(path, 0, thread);
            // A flip may land where this thread's extraction does not depend on it, so success is
            // allowed, but only with unchanged data.
            if (o.stage == kNowhere) {
                EXPECT_EQ(o.data, expected) << "flip at " << at;
            }
        }
    }
}
