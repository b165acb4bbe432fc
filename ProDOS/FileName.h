#ifndef PELLIX_PRODOS_FILENAME_H
#define PELLIX_PRODOS_FILENAME_H

#include <string>

namespace ProDOS {

// The rules for a ProDOS name: 1 to 15 characters, a letter first, then letters, digits and
// periods. Names are stored upper case; the GS/OS case word keeps which letters were lower.
class FileName {
public:
    static constexpr unsigned kMaxLength = 15;

    // Throws a POSIXException: EINVAL for an empty name or a character the rules refuse,
    // ENAMETOOLONG for more than 15 characters.
    static void Validate(const std::string& name);
    // The same tests, without throwing: 0 when the name is good, else the errno.
    static int Test(const std::string& name);
    static std::string Stored(const std::string& name);
    // Bit 15 and one bit per lower-case letter (bit 14 for the first); 0 when there is none,
    // which is how ProDOS 8 leaves those bytes.
    static unsigned CaseWord(const std::string& name);
    static bool Same(const std::string& a, const std::string& b);
    // The name a reader shows: the stored bytes with the case word applied.
    static std::string Shown(const char* stored, unsigned length, unsigned caseWord);
};

} // namespace ProDOS

#endif
