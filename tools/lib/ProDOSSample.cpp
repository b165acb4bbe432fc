/*
 * Hands a builder a fixed set of files that between them call for different kinds of storage.
 * Types, forks and layout options are set through the reference addFile returns, and each
 * reference is finished with before the next file is added. Contents are literals or simple
 * formulas, so every run supplies the same bytes.
 */
#include "tools/lib/ProDOSSample.h"

#include <string>

namespace Tools {

namespace {

// ProDOS text files end their lines with a carriage return.
std::string lines(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\n')
            c = '\r';
    return out;
}

} // namespace

void addSampleFiles(ProDOSBuilder& b) {
    b.addFile("ReadMe", lines("A sample ProDOS volume.\nFiles below show each storage form.\n"));
    b.addFile("NOTES.TXT", lines("Upper-case name, as ProDOS 8 writes them.\n"));

    ProDOSFile& basic = b.addFile("Hello", std::vector<uint8_t>{0x01, 0x08, 0x00, 0x00});
    basic.fileType = 0xFC; // Applesoft BASIC
    basic.auxType = 0x0801;

    b.addDirectory("Docs");
    std::string chapter;
    // The 40 lines come to 2071 bytes, more than the one 512-byte block a seedling holds, so the
    // text spreads over five data blocks.
    for (int i = 1; i <= 40; ++i)
        chapter += "Line " + std::to_string(i) + " of a longer text that needs an index block.\n";
    b.addFile("Docs/Chapter.One", lines(chapter));
    for (int i = 1; i <= 14; ++i) // more than one directory block
        b.addFile("Docs/Sub/Deeper/Note" + std::to_string(i), "Note " + std::to_string(i) + "\r");

    std::vector<uint8_t> code(300000);
    // 512 * 7 is a multiple of 256, so i * 7 alone would make all full blocks identical. Adding i
    // / 512 shifts each block by one: byte 0 is 0, byte 512 is 1.
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(i * 7 + i / 512);
    ProDOSFile& tree = b.addFile("Big.Binary", std::move(code));
    tree.auxType = 0x2000;

    // A sapling with holes, and a tree whose second 128 KiB has no index block at all.
    std::vector<uint8_t> holes(8 * 512);
    holes[0] = 'A';
    holes[5 * 512] = 'B';
    ProDOSFile& sparse = b.addFile("Sparse", std::move(holes));
    sparse.dataLayout.sparseZeroBlocks = true;
    std::vector<uint8_t> wide(3 * 0x20000 + 10);
    wide[0] = 'X';
    wide[2 * 0x20000 + 1] = 'Y';
    ProDOSFile& sparseTree = b.addFile("Sparse.Tree", std::move(wide));
    sparseTree.dataLayout.sparseZeroBlocks = true;

    std::string data = lines("The data fork of a GS/OS file.\n");
    ProDOSFile& forked = b.addFile("Forked.File", std::vector<uint8_t>(data.begin(), data.end()));
    forked.fileType = 0x04;
    std::vector<uint8_t> rsrc(1500);
    // The period of 251 does not divide 512, so the blocks differ: byte 0 is 255, byte 512 is 245.
    for (size_t i = 0; i < rsrc.size(); ++i)
        rsrc[i] = static_cast<uint8_t>(255 - i % 251);
    forked.resource = std::move(rsrc);
    forked.finderInfo = std::array<uint8_t, 16>{'T', 'E', 'X', 'T', 'p', 'd', 'o', 's'};
    forked.extendedFinderInfo = std::array<uint8_t, 16>{};
}

} // namespace Tools
