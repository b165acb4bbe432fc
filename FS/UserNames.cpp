/*
 * Offers a fixed set of attributes a second time under prefixed names: Listed adds them to a
 * listing, and Meant turns an asked name back.
 */
#include "FS/UserNames.h"

#include <algorithm>
#include <array>

namespace FS {

namespace {

constexpr std::array<std::string_view, 4> kCopied = {"prodos.FileType", "prodos.AuxType",
                                                     "com.apple.FinderInfo", "pascal.fileKind"};

bool copied(std::string_view name) {
    return std::find(kCopied.begin(), kCopied.end(), name) != kCopied.end();
}

} // namespace

std::vector<std::string> UserNames::Listed(const std::vector<std::string>& names) {
    std::vector<std::string> listed = names;
    for (const std::string& name : names)
        if (copied(name))
            listed.push_back(std::string(kPrefix) + name);
    return listed;
}

// "user.prodos.AuxType" gives "prodos.AuxType", while "user.other" comes back whole. The result is
// a view into the argument's characters and lives no longer than they do.
std::string_view UserNames::Meant(std::string_view name) {
    if (name.substr(0, kPrefix.size()) == kPrefix && copied(name.substr(kPrefix.size())))
        return name.substr(kPrefix.size());
    return name;
}

} // namespace FS
