// What reaches a terminal, a path or a mount option from a disk is text and nothing more.
#include "Pellix/Printable.h"

#include "Pellix/Exception.h"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

TEST(Printable, EscapesWhatIsNotPlainText) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"PLAIN.NAME 1", "PLAIN.NAME 1"},
        {"\x1b]0;X\x07", "\\x1b]0;X\\x07"},
        {"NEW\nLINE\r", "NEW\\x0aLINE\\x0d"},
        {std::string("NUL\0", 4), "NUL\\x00"},
        {"DEL\x7F", "DEL\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9 \xE2\x90\x80", "caf\xC3\xA9 \xE2\x90\x80"}, // valid UTF-8 stays
        {"\xFF\xC1", "\\xff\\xc1"},
        {"\xC3", "\\xc3"},                   // cut short
        {"\xC0\xAF", "\\xc0\\xaf"},          // overlong '/'
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"}, // a surrogate
        {"\xC2\x9B", "\\xc2\\x9b"},          // a C1 control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Pellix::Printable(c.in), c.out);
    }
}

// A library failure told to a user names no internal function and punctuates once.
TEST(Printable, UserMessagesNameNoInternalFunction) {
    using Posix = Pellix::POSIXException;
    const struct {
        std::shared_ptr<Pellix::Exception> e; // kept whole: a system error adds its reason
        bool withReason;
        std::string shown;
    } cases[] = {
        {std::make_shared<Posix>(
             "MappedFile::init: Unable to reserve the file's blocks on its disk.", ENOSPC),
         true, "unable to reserve the file's blocks on its disk (No space left on device)"},
        {std::make_shared<Pellix::Exception>(
             "ProDOSOrderDiskImage::Validate: Invalid file format."),
         true, "invalid file format"},
        {std::make_shared<Posix>("GzipImage::Expand: MappedFile::read: short read.: gone", EIO),
         true, "short read: gone (Input/output error)"},
        {std::make_shared<Posix>("the image is a directory", EISDIR), false,
         "the image is a directory"},
        {std::make_shared<Posix>("BlockDevice::Open: stat error", ENOENT), true,
         "stat error (No such file or directory)"},
        {std::make_shared<Pellix::ProDOSException>("VolumeEntry::VolumeEntry: ProDOS error 81", 81),
         true, "ProDOS error 81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(Pellix::UserMessage(*c.e, c.withReason), c.shown);
    }
}
