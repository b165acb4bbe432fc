/*
 * Checks ProDOS names and converts them between the spelling a user sees and the stored form.
 * Stored and CaseWord split a shown name into upper-case bytes and a word of case bits, and Shown
 * joins the two again. The checks go by ASCII ranges, not by the locale.
 */
#include "ProDOS/FileName.h"

#include "Pellix/Exception.h"
#include "ProDOS/FileEntry.h"

#include <cerrno>

namespace ProDOS {

namespace {

bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

int FileName::Test(const std::string& name) {
    // Length comes first: a long name that also holds a bad character reports ENAMETOOLONG.
    if (name.size() > kMaxLength)
        return ENAMETOOLONG;
    if (name.empty() || !letter(name[0]))
        return EINVAL;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.')
            return EINVAL;
    return 0;
}

void FileName::Validate(const std::string& name) {
    if (int error = Test(name))
        throw Pellix::POSIXException("ProDOS: not a ProDOS name: '" + name + "'", error);
}

std::string FileName::Stored(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        c = upper(c);
    return out;
}

unsigned FileName::CaseWord(const std::string& name) {
    unsigned word = 0;
    // "Ab" sets 0x2000 for its second letter, so the result is 0xA000.
    for (size_t i = 0; i < name.size() && i < kMaxLength; ++i)
        if (name[i] >= 'a' && name[i] <= 'z')
            word |= 0x4000u >> i;
    return word ? word | 0x8000u : 0;
}

bool FileName::Same(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

std::string FileName::Shown(const char* stored, unsigned length, unsigned caseWord) {
    char name[16] = {};
    // The clamp keeps the copy inside name, with a zero left at its end.
    if (length > kMaxLength)
        length = kMaxLength;
    for (unsigned i = 0; i < length; ++i)
        name[i] = stored[i];
    ApplyCaseBits(name, length, caseWord);
    return std::string(name, length);
}

} // namespace ProDOS
