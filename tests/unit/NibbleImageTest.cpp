/*
 * Checks NibbleAdaptor against the nibble images listed in the test-data manifest, held in memory
 * buffers. The read test walks each disk by sector and again by block, then compares SHA-256
 * digests and counts of messages on stderr with the manifest. The write test changes one block at
 * a time in the buffer under the adaptor, sees from a map of data nibbles which fields moved, and
 * restores the block before the next.
 */
#include "Device/NibbleAdaptor.h"
#include "Pellix/Exception.h"
#include "support/Sha256.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using Device::NibbleAdaptor;
using Device::TrackSector;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes ReadImage(const std::string& image) {
    std::string text = testsupport::readFile(testsupport::testDataPath(image));
    return Bytes(text.begin(), text.end());
}

size_t CountLines(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Each position covered by the 343 nibbles after a data prologue, on the ring, with the
// position of that prologue.
std::map<size_t, size_t> DataNibblePositions(const Bytes& ring) {
    std::map<size_t, size_t> out;
    // Positions wrap modulo n, so a field that runs over the end of the buffer is mapped too. With
    // n = 232960 and a prologue at 232958, the first data nibble is at (232958 + 3) % 232960 = 1.
    const size_t n = ring.size();
    for (size_t i = 0; i < n; ++i)
        if (ring[i] == 0xD5 && ring[(i + 1) % n] == 0xAA && ring[(i + 2) % n] == 0xAD)
            for (size_t k = 0; k < 343; ++k)
                out[(i + 3 + k) % n] = i;
    return out;
}

} // namespace

// The whole image file is one ring of nibbles, whatever its track length.
TEST(NibbleImage, DecodesAsTheManifestSays) {
    PELLIX_REQUIRE_TESTDATA();
    auto entries = testsupport::manifestEntries("container", "nib");
    ASSERT_FALSE(entries.empty());
    for (const testsupport::Json* entry : entries) {
        const std::string image = (*entry)["image"].asString();
        SCOPED_TRACE(image);
        Bytes buffer = ReadImage(image);
        testing::internal::CaptureStderr();
        NibbleAdaptor adaptor(buffer.data(), buffer.size());
        std::string err = testing::internal::GetCapturedStderr();
        const size_t missing = (*entry)["nib_missing_sectors"].asInt();
        EXPECT_EQ(CountLines(err, " missing.\n"), missing);
        EXPECT_EQ(CountLines(err, " duplicated.\n"), (*entry)["nib_duplicates"].size());

        // 560 is 35 tracks of 16 sectors, an image with no sector found. There is nothing to
        // digest, so each read has to throw instead.
        if (missing == 560) {
            Bytes sector(256);
            for (unsigned t = 0; t < 35; ++t)
                for (unsigned s = 0; s < 16; ++s)
                    EXPECT_THROW(adaptor.readTrackSector(TrackSector(t, s), sector.data()),
                                 Pellix::Exception);
            continue;
        }

        testing::internal::CaptureStderr();
        testsupport::Sha256 physical;
        Bytes sector(256);
        for (unsigned t = 0; t < 35; ++t)
            for (unsigned s = 0; s < 16; ++s) {
                adaptor.readTrackSector(TrackSector(t, s), sector.data());
                physical.update(sector.data(), sector.size());
            }
        testsupport::Sha256 prodos;
        Bytes block(512);
        for (unsigned b = 0; b < 280; ++b) {
            adaptor.readBlock(b, block.data());
            prodos.update(block.data(), block.size());
        }
        err = testing::internal::GetCapturedStderr();
        // The capture spans both passes. 280 blocks of 512 bytes hold as much as 560 sectors of
        // 256, so a bad sector is read once in each pass and its message is expected twice.
        EXPECT_EQ(CountLines(err, "Invalid checksum on track "),
                  2 * (*entry)["nib_bad_checksums"].size());
        EXPECT_EQ(physical.hexDigest(), (*entry)["nib_physical_order_sha256"].asString());
        EXPECT_EQ(prodos.hexDigest(), (*entry)["nib_prodos_order_sha256"].asString());
    }
}

// Each block written with other bytes reads back as written, changes nothing outside its two
// sectors' data nibbles, and writing the old bytes back restores the file exactly.
TEST(NibbleImage, WriteBlockRoundTrips) {
    PELLIX_REQUIRE_TESTDATA();
    for (const testsupport::Json* entry : testsupport::manifestEntries("container", "nib")) {
        // A block with a missing sector could not be read for its old bytes, so only complete
        // images serve here.
        if ((*entry)["nib_missing_sectors"].asInt() != 0)
            continue;
        const std::string image = (*entry)["image"].asString();
        SCOPED_TRACE(image);
        const Bytes original = ReadImage(image);
        const std::map<size_t, size_t> dataNibbles = DataNibblePositions(original);
        Bytes buffer = original;
        testing::internal::CaptureStderr();
        NibbleAdaptor adaptor(buffer.data(), buffer.size());
        testing::internal::GetCapturedStderr();

        Bytes old(512), fresh(512), back(512);
        for (unsigned b = 0; b < 280; ++b) {
            adaptor.readBlock(b, old.data());
            // A byte keeps its value only where the low byte of i * 13 + b is 0xFF. For block 0
            // that is i = 59 (767 = 2 * 256 + 255) and i = 315, so nearly all of both halves
            // change.
            for (size_t i = 0; i < 512; ++i)
                fresh[i] = static_cast<unsigned char>(~old[i] ^ (i * 13 + b));
            adaptor.writeBlock(b, fresh.data());
            adaptor.readBlock(b, back.data());
            ASSERT_EQ(back, fresh) << "block " << b;

            // Holds the prologue position of each changed field, so its size is the number of
            // sectors touched, however many nibbles differ in each.
            std::set<size_t> fields;
            for (size_t i = 0; i < buffer.size(); ++i)
                if (buffer[i] != original[i]) {
                    auto field = dataNibbles.find(i);
                    ASSERT_NE(field, dataNibbles.end()) << "block " << b << " changed byte " << i;
                    fields.insert(field->second);
                }
            EXPECT_EQ(fields.size(), 2u) << "block " << b;

            // The comparison above is always with the original file, so a block left unrestored
            // would show up as a change made by the next one.
            adaptor.writeBlock(b, old.data());
            ASSERT_TRUE(buffer == original) << "block " << b << " not restored";
        }
    }
}
