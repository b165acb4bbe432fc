/*
 * Checks the byte-order helpers and the IOBuffer cursor built on a caller's array, mostly by
 * reading the bytes back one at a time so that the result does not depend on the host's own byte
 * order.
 */
#include "Endian/Endian.h"
#include "Endian/IOBuffer.h"

#include <gtest/gtest.h>

TEST(Endian, ReadersAndWriters) {
    const unsigned char b[] = {0x34, 0x12, 0x56, 0x78};
    EXPECT_EQ(LittleEndian::Read16(b), 0x1234);
    EXPECT_EQ(BigEndian::Read16(b), 0x3412);
    const unsigned char c[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(LittleEndian::Read24(c), 0x030201u);
    EXPECT_EQ(BigEndian::Read24(c), 0x010203u);
    EXPECT_EQ(LittleEndian::Read32(b), 0x78561234u);
    EXPECT_EQ(BigEndian::Read32(b), 0x34125678u);
    // The second argument is an offset in bytes: the bytes at 2 and 3, 0x56 and 0x78, give 0x7856.
    EXPECT_EQ(LittleEndian::Read16(b, 2), 0x7856);

    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    BigEndian::Write24(out, 0xAB123456);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x34);
    EXPECT_EQ(out[2], 0x56);
    EXPECT_EQ(out[3], 0xEE); // bits above the low 24 are dropped, nothing past 3 bytes written
    LittleEndian::Write32(out, 0x11223344);
    EXPECT_EQ(out[0], 0x44);
    EXPECT_EQ(out[3], 0x11);
    BigEndian::Write16(out, 1, 0xA1B2);
    EXPECT_EQ(out[1], 0xA1);
    EXPECT_EQ(out[2], 0xB2);
}

TEST(Endian, IOBufferSetOffsetZeroesOnlyForward) {
    unsigned char buf[16];
    std::memset(buf, 0xFF, sizeof buf);
    LittleEndian::IOBuffer io(buf, sizeof buf);
    io.write32(0x04030201);
    // The write left the offset at 4, so moving on to 10 clears bytes 4 to 9 and leaves byte 10
    // alone.
    io.setOffset(10, true);
    EXPECT_EQ(io.offset(), 10u);
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[10], 0xFF);
    io.setOffset(2, true);
    EXPECT_EQ(io.offset(), 2u);
    EXPECT_EQ(buf[2], 0x03); // moving back clears nothing
    io.write16(0xBBAA);
    EXPECT_EQ(buf[2], 0xAA);
    EXPECT_EQ(buf[3], 0xBB);

    BigEndian::IOBuffer be(buf, sizeof buf);
    be.write16(0x0102);
    be.writeBytes("xy", 2);
    be.writeZero(1);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(buf[2], 'x');
    EXPECT_EQ(buf[4], 0);
    // Each write advances the offset by its size: 2 + 2 + 1 = 5.
    EXPECT_EQ(be.offset(), 5u);
}
