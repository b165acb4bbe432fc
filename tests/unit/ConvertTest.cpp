// The conversions of Apple II files into listings, text and PNG pictures, on made inputs whose
// exact output is known.
#include "Convert/AppleColors.h"
#include "Convert/ApplesoftLister.h"
#include "Convert/Converters.h"
#include "Convert/DoubleHiResPicture.h"
#include "Convert/HiResPicture.h"
#include "Convert/IntegerLister.h"
#include "Convert/PackBytes.h"
#include "Convert/PngImage.h"
#include "Convert/SuperHiResPicture.h"
#include "Convert/TextDecoder.h"
#include "Pellix/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;
using Convert::AppleColors;
using Convert::Rgb;

namespace {

// An Applesoft program saved from `base`: each line its number and its bytes, linked in order,
// ended by a zero link.
std::string applesoft(const std::vector<std::pair<unsigned, std::string>>& lines,
                      unsigned base = 0x0801) {
    std::string out;
    for (const auto& [number, body] : lines) {
        const unsigned next = base + unsigned(out.size()) + 4 + unsigned(body.size()) + 1;
        out += {char(next & 0xFF), char(next >> 8), char(number & 0xFF), char(number >> 8)};
        out += body;
        out += '\0';
    }
    return out + std::string(2, '\0');
}

// An Integer BASIC line: its length byte, its number, its tokens and the end-of-line token.
std::string integerLine(unsigned number, const std::string& tokens) {
    return std::string{char(tokens.size() + 4), char(number & 0xFF), char(number >> 8)} + tokens +
           "\x01";
}

// What a conversion that must fail says.
std::string failure(const Convert::Converter& converter, const std::string& bytes) {
    try {
        converter.convert(bytes);
    } catch (const Pellix::POSIXException& e) {
        EXPECT_EQ(e.error(), EINVAL);
        return e.what();
    }
    ADD_FAILURE() << "converted";
    return "";
}

Convert::PngImage decoded(const std::string& png) {
    Convert::PngImage image = Convert::PngImage::Decoded(png);
    EXPECT_GT(image.width(), 0u) << "not a PNG";
    return image;
}

const Rgb kBlack = AppleColors::LoRes(0);
const Rgb kWhite = AppleColors::LoRes(15);

} // namespace

TEST(ConvertApplesoft, ListsAsLISTDoes) {
    const struct {
        std::string body;
        std::string listed;
    } cases[] = {
        {"\xBA\"HI\"", "10  PRINT \"HI\""},
        {"\x81I\xD0"
         "1\xC1"
         "10",
         "10  FOR I = 1 TO 10"},
        {"\x97:\xAB"
         "10",
         "10  HOME : GOTO 10"},
        {"\xB2 lower case", "10  REM  lower case"},
        {"\x92"
         "3:\x93"
         "0,0",
         "10  HCOLOR= 3: HPLOT 0,0"},
        {"\xE4(\xEA(A$,1))", "10  STR$ ( MID$ (A$,1))"},
        // A control character in a string is shown, a byte past the last token marked.
        {"\xBA\"\x04\"", "10  PRINT \"\xE2\x90\x84\""},
        {"A\xF0", "10 A\xEF\xBF\xBD"},
    };
    const Convert::ApplesoftLister lister;
    for (const auto& c : cases)
        EXPECT_EQ(lister.convert(applesoft({{10, c.body}})), c.listed + "\n") << c.listed;

    // Any base the program was saved from, and a file that ends without the zero link.
    const std::string program = applesoft({{10, "\x97"}, {65535, "\x80"}});
    const std::string listing = "10  HOME \n65535  END \n";
    EXPECT_EQ(lister.convert(program), listing);
    EXPECT_EQ(lister.convert(applesoft({{10, "\x97"}, {65535, "\x80"}}, 0x4001)), listing);
    EXPECT_EQ(lister.convert(program.substr(0, program.size() - 2)), listing);
    EXPECT_EQ(lister.convert(std::string(2, '\0')), "");
}

TEST(ConvertApplesoft, DamageFailsTheConversion) {
    const Convert::ApplesoftLister lister;
    std::string backward = applesoft({{10, "\x97"}, {20, "\x97"}});
    backward[6] = 0x01; // the second line's link leads to the first
    backward[7] = 0x08;
    EXPECT_NE(failure(lister, backward).find("line 20 points backwards"), std::string::npos);
    std::string unended = applesoft({{10, "\x97"}});
    unended.resize(5);
    EXPECT_NE(failure(lister, unended).find("line 10 has no end"), std::string::npos);
    EXPECT_NE(failure(lister, "\x05\x08\x0A").find("truncated"), std::string::npos);
}

TEST(ConvertInteger, ListsAsLISTDoes) {
    const struct {
        std::string tokens;
        std::string listed;
    } cases[] = {
        {"\x61\x28\xC8\xC9\x29", "   10 PRINT \"HI\""},
        // A digit inside a name is the name's; where a value starts, a number of two bytes.
        {"\xC1\xB1\x71\xB5\x39\x30", "   10 A1=12345"},
        {"\x5F\xB1\x64\x00"s, "   10 GOTO 100"},
        {"\x5D\xC8\xA0\x8D", "   10 REM H \xE2\x90\x8D"},
        {"\x60\xC1\x16\xB1\x01\x00\x24\xB2\x02\x00"s, "   10 IF A=1 THEN 2"},
        {"\x55\xC9\x56\xB1\x01\x00\x57\xB9\x09\x00"s, "   10 FOR I=1 TO 9"},
        // A keyword that starts with a letter is spaced from what comes before, one that ends
        // with one from what follows.
        {"\xC1\x71\x2F\x38\xB1\x0A\x00\x72\x03\x5D\xC8"s, "   10 A= RND (10): REM H"},
    };
    const Convert::IntegerLister lister;
    for (const auto& c : cases)
        EXPECT_EQ(lister.convert(integerLine(10, c.tokens)), c.listed + "\n") << c.listed;
    EXPECT_EQ(lister.convert(integerLine(1, "\x51") + integerLine(32767, "\x51")),
              "    1 END \n32767 END \n");
    EXPECT_EQ(lister.convert(""), "");
}

TEST(ConvertInteger, DamageFailsTheConversion) {
    const Convert::IntegerLister lister;
    const std::string line = integerLine(10, "\x51");
    EXPECT_NE(failure(lister, line.substr(0, 4)).find("length of 5 bytes, 4 in the file"),
              std::string::npos);
    std::string unended = line;
    unended[4] = 0x51;
    EXPECT_NE(failure(lister, unended).find("does not end"), std::string::npos);
    // After lines, bytes that are not lines (machine code) end the listing.
    EXPECT_EQ(lister.convert(line + "\x98\x48\x20\x26"), "   10 END \n");
    EXPECT_NE(failure(lister, integerLine(10, "\x5F\xB1\x64")).find("inside a number"),
              std::string::npos);
}

TEST(ConvertText, HighBitsClearedCRAsLFControlsShown) {
    const Convert::TextDecoder text;
    EXPECT_EQ(text.convert("A\xC2\x8D"
                           "C\rD\nE\x04\x7F\x09\x00"s),
              "AB\nC\nD\nE\xE2\x90\x84\xE2\x90\xA1\t\xE2\x90\x80");
}

TEST(ConvertHiRes, ColoursByColumnHighBitAndNeighbours) {
    const struct {
        unsigned byte;
        std::vector<Rgb> pixels; // x = 0, 1, 2, 3
    } cases[] = {
        {0x01, {AppleColors::LoRes(AppleColors::kViolet), kBlack, kBlack, kBlack}},
        {0x81, {AppleColors::LoRes(AppleColors::kBlue), kBlack, kBlack, kBlack}},
        {0x02, {kBlack, AppleColors::LoRes(AppleColors::kGreen), kBlack, kBlack}},
        {0x82, {kBlack, AppleColors::LoRes(AppleColors::kOrange), kBlack, kBlack}},
        {0x03, {kWhite, kWhite, kBlack, kBlack}},
        // The gap between two lit pixels of one colour is that colour.
        {0x05, std::vector<Rgb>(3, AppleColors::LoRes(AppleColors::kViolet))},
    };
    const Convert::HiResPicture colour(false);
    for (const auto& c : cases) {
        std::string screen(8192, '\0');
        screen[0] = char(c.byte);
        const Convert::PngImage image = decoded(colour.convert(screen));
        ASSERT_EQ(image.width(), 280u);
        ASSERT_EQ(image.height(), 192u);
        for (unsigned x = 0; x < c.pixels.size(); ++x)
            EXPECT_EQ(image.at(x, 0), c.pixels[x]) << "byte " << c.byte << " x " << x;
    }

    // Rows interleave: the screen's second row starts 1 KiB in, the ninth 128 bytes in; the
    // last hole may be missing; black and white shows every lit pixel white.
    std::string screen(8184, '\0');
    screen[0x400] = 0x01;
    screen[0x80 + 39] = 0x40;
    const Convert::PngImage mono = decoded(Convert::HiResPicture(true).convert(screen));
    EXPECT_EQ(mono.at(0, 0), kBlack);
    EXPECT_EQ(mono.at(0, 1), kWhite);
    EXPECT_EQ(mono.at(279, 8), kWhite);
    EXPECT_EQ(mono.at(278, 8), kBlack);

    EXPECT_NE(failure(colour, std::string(5000, '\0')).find("5000 bytes"), std::string::npos);
}

TEST(ConvertDoubleHiRes, TheTechnicalReferenceColourPatterns) {
    // The bytes of auxiliary, main, auxiliary, main memory that repeat a colour, row by row.
    const struct {
        unsigned bytes[4];
        unsigned colour;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, 0},  {{0x08, 0x11, 0x22, 0x44}, 1},
        {{0x11, 0x22, 0x44, 0x08}, 2},  {{0x22, 0x44, 0x08, 0x11}, 4},
        {{0x44, 0x08, 0x11, 0x22}, 8},  {{0x4C, 0x19, 0x33, 0x66}, 9},
        {{0x7F, 0x7F, 0x7F, 0x7F}, 15},
    };
    std::string screen(16384, '\0');
    for (unsigned y = 0; y < std::size(cases); ++y)
        for (unsigned i = 0; i < 4; ++i)
            screen[(i % 2 ? 8192 : 0) + Convert::HiResPicture::RowOffset(y) + i / 2] =
                char(cases[y].bytes[i]);
    const Convert::PngImage image = decoded(Convert::DoubleHiResPicture(false).convert(screen));
    ASSERT_EQ(image.width(), 560u);
    for (unsigned y = 0; y < std::size(cases); ++y)
        for (unsigned x = 0; x < 28; ++x)
            EXPECT_EQ(image.at(x, y), AppleColors::LoRes(cases[y].colour)) << y << " " << x;

    const Convert::PngImage mono = decoded(Convert::DoubleHiResPicture(true).convert(screen));
    EXPECT_EQ(mono.at(3, 1), kWhite); // magenta's lit pixel
    EXPECT_EQ(mono.at(2, 1), kBlack);
    EXPECT_NE(failure(Convert::DoubleHiResPicture(false), std::string(16000, '\0')).find("16000"),
              std::string::npos);
}

TEST(ConvertPackBytes, EachKindOfRun) {
    EXPECT_EQ(Convert::PackBytes::Unpacked("\x02"
                                           "abc"
                                           "\x41z"
                                           "\x81wxyz"
                                           "\xC0q",
                                           17),
              "abczzwxyzwxyzqqqq");
    EXPECT_EQ(Convert::PackBytes::Unpacked("\x42z", 2), "zz");
    EXPECT_THROW(Convert::PackBytes::Unpacked("\x05"
                                              "ab",
                                              6),
                 Pellix::POSIXException);
}

TEST(ConvertSuperHiRes, ModesPalettesAndFill) {
    std::string screen(Convert::SuperHiResPicture::kScreenSize, '\0');
    const auto colour = [&](unsigned palette, unsigned index, unsigned rgb) {
        screen[0x7E00 + palette * 32 + index * 2] = char(rgb & 0xFF);
        screen[0x7E00 + palette * 32 + index * 2 + 1] = char(rgb >> 8);
    };
    colour(0, 1, 0xF00);
    colour(0, 2, 0x0F0);
    colour(0, 3, 0x00F);
    for (unsigned i = 0; i < 16; ++i)
        colour(1, i, i * 0x111);
    screen[0] = 0x12;            // row 0, palette 0, 320 mode
    screen[0x7D01] = char(0x81); // row 1: 640 mode, palette 1
    screen[160] = char(0xE4);    // 11 10 01 00
    screen[0x7D02] = 0x20;       // row 2: fill mode
    screen[320] = 0x30;

    const Convert::SuperHiResPicture shr(false), packedShr(true);
    const Convert::PngImage image = decoded(shr.convert(screen));
    ASSERT_EQ(image.width(), 640u);
    ASSERT_EQ(image.height(), 200u);
    const Rgb red{0xFF, 0, 0}, green{0, 0xFF, 0}, blue{0, 0, 0xFF};
    EXPECT_EQ(image.at(0, 0), red);
    EXPECT_EQ(image.at(1, 0), red);
    EXPECT_EQ(image.at(2, 0), green);
    // In 640 mode the four places of a byte pick from colours 8-11, 12-15, 0-3 and 4-7.
    EXPECT_EQ(image.at(0, 1), AppleColors::FromIIgs(11 * 0x111));
    EXPECT_EQ(image.at(1, 1), AppleColors::FromIIgs(14 * 0x111));
    EXPECT_EQ(image.at(2, 1), AppleColors::FromIIgs(1 * 0x111));
    EXPECT_EQ(image.at(3, 1), AppleColors::FromIIgs(4 * 0x111));
    EXPECT_EQ(image.at(2, 2), blue);
    EXPECT_EQ(image.at(3, 2), blue);

    // The same screen packed (literal runs of 64 bytes) converts alike; packed short, it fails.
    std::string packed;
    for (size_t at = 0; at < screen.size(); at += 64)
        packed += char(0x3F) + screen.substr(at, 64);
    EXPECT_EQ(packedShr.convert(packed), shr.convert(screen));
    EXPECT_NE(failure(packedShr, packed.substr(0, 1000)).find("truncated"), std::string::npos);
    EXPECT_NE(failure(shr, screen.substr(0, 32000)).find("32000 bytes"), std::string::npos);

    screen[0x7D01] = 0;
    EXPECT_EQ(decoded(shr.convert(screen)).width(), 320u);
}

TEST(ConvertConverters, ChosenByTypesAndLength) {
    const struct {
        unsigned type, aux;
        uint64_t size;
        const char* extension; // null: none
    } cases[] = {
        {0xFC, 0x0801, 100, "bas"},     {0xFA, 0, 100, "int"},
        {0x04, 0, 100, "txt"},          {0x08, 0x0000, 8192, "png"},
        {0x08, 0x3FFF, 100, "png"},     {0x08, 0x4000, 8192, nullptr},
        {0x08, 0x0000, 16384, "png"},   {0x06, 0x2000, 8184, "png"},
        {0x06, 0x4000, 8192, "png"},    {0x06, 0x2000, 8193, nullptr},
        {0x06, 0x2000, 8183, nullptr},  {0x06, 0x0800, 8192, nullptr},
        {0x06, 0x2000, 16384, "png"},   {0xC1, 0x0000, 32768, "png"},
        {0xC1, 0x0002, 32768, nullptr}, {0xC0, 0x0001, 9000, "png"},
        {0xC0, 0x0002, 9000, nullptr},  {0xFF, 0x2000, 100, nullptr},
    };
    const Convert::Converters converters({});
    for (const auto& c : cases) {
        const Convert::Converter* found = converters.find(c.type, c.aux, c.size);
        EXPECT_EQ(found ? std::string(found->extension()) : "none",
                  c.extension ? c.extension : "none")
            << std::hex << c.type << "/" << c.aux << " " << std::dec << c.size;
    }
}
