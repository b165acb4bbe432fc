/*
 * Pins down the text and codes that the exception types carry. The base type takes a message and
 * an optional code, which is 0 when left out, and without a code its code text is empty. The POSIX
 * and ProDOS types share that interface but turn the code into words. The ProDOS part sweeps a
 * range of codes against a table, so the listed codes and the gaps between them are both checked.
 */
#include "Pellix/Exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using Pellix::ProDOSException;

TEST(Exception, BaseHasNoCodeAndNoText) {
    Pellix::Exception e("x");
    EXPECT_STREQ(e.what(), "x");
    EXPECT_EQ(e.error(), 0);
    EXPECT_STREQ(e.errorString(), "");

    Pellix::Exception copy(e);
    EXPECT_STREQ(copy.what(), "x");
}

TEST(Exception, MessageIsCopied) {
    char buffer[] = "DiskImage::read: Invalid block.";
    Pellix::Exception e(buffer, 3);
    // Changing the buffer after construction shows whether the exception kept the pointer or the
    // characters: with a kept pointer, what() would now begin with X.
    buffer[0] = 'X';
    EXPECT_STREQ(e.what(), "DiskImage::read: Invalid block.");
    EXPECT_EQ(e.error(), 3);
}

TEST(Exception, POSIXTextIsStrerror) {
    Pellix::POSIXException e("File::File: open", ENOENT);
    EXPECT_EQ(e.error(), ENOENT);
    EXPECT_STREQ(e.errorString(), std::strerror(ENOENT));
    // Reads the same text through the base type, as a handler that catches Pellix::Exception by
    // reference would.
    const Pellix::Exception& base = e;
    EXPECT_STREQ(base.errorString(), std::strerror(ENOENT));
}

TEST(Exception, ProDOSErrorTable) {
    const struct {
        int code;
        const char* text;
    } table[] = {
        {1, "Bad System Call"},
        {4, "Invalid Parameter Count"},
        {7, "GS/OS Active"},
        {16, "Device Not Found"},
        {17, "Invalid Device Number"},
        {32, "Driver Bad Request"},
        {33, "Driver Bad Code"},
        {34, "Driver Bad Parameter"},
        {35, "Driver Not Open"},
        {36, "Driver Prior Open"},
        {37, "IRQ Table Full"},
        {38, "Driver No Resource"},
        {39, "Driver IO Error"},
        {40, "Driver No Device"},
        {41, "Driver Busy"},
        {43, "Driver Write Protected"},
        {44, "Driver Bad Count"},
        {45, "Driver Bad Block"},
        {46, "Driver Disk Switch"},
        {47, "Driver Off Line"},
        {64, "Bad Path Syntax"},
        {67, "Invalid Ref Num"},
        {68, "Path Not Found"},
        {69, "Volume Not Found"},
        {70, "File Not Found"},
        {71, "Duplicate Path Name"},
        {72, "Volume Full"},
        {73, "Volume Directory Full"},
        {74, "Bad File Format"},
        {75, "Bad Storage Type"},
        {76, "End of File"},
        {77, "Out of Range"},
        {78, "Invalid Access"},
        {79, "Buffer Too Small"},
        {80, "File Busy"},
        {81, "Directory Error"},
        {82, "Unknown Volume"},
        {83, "Parameter Range Error"},
        {84, "Out of Memory"},
        {87, "Duplicate Volume"},
        {88, "Not a Block Device"},
        {89, "Invalid Level"},
        {90, "Damaged Bit Map"},
        {91, "Bad Path Names"},
        {92, "Not a System File"},
        {93, "OS Unsupported"},
        {95, "Stack Overflow"},
        {96, "Data Unavailable"},
        {97, "End Of Directory"},
        {98, "Invalid Class"},
        {99, "Resource Fork Not Found"},
        {100, "Invalid FST ID"},
        {103, "Device Name Error"},
        {112, "Resource Exists Error"},
        {113, "Resource Add Error"},
    };
    ASSERT_EQ(sizeof table / sizeof table[0], 55u);
    // Counts the codes whose text is not empty. Fewer than 55 would mean that two rows share a
    // code, that a row lies outside -2 to 300, or that its text is empty.
    int listed = 0;
    for (int code = -2; code <= 300; ++code) {
        const char* expected = "";
        for (const auto& row : table)
            if (row.code == code)
                expected = row.text;
        if (*expected)
            ++listed;
        EXPECT_STREQ(ProDOSException("m", code).errorString(), expected) << "code " << code;
    }
    EXPECT_EQ(listed, 55);
    // 0x27 is 39, a listed row; 0x2A is 42, a gap between 41 and 43, so its text is empty.
    EXPECT_STREQ(ProDOSException("m", 0x27).errorString(), "Driver IO Error");
    EXPECT_STREQ(ProDOSException("m", 0x2A).errorString(), "");
}
