#ifndef PELLIX_FS_USERNAMES_H
#define PELLIX_FS_USERNAMES_H

#include <string>
#include <string_view>
#include <vector>

namespace FS {

// Linux file systems keep only attributes of a few namespaces ("user." among them), and copying
// tools drop the rest, so the small attributes that make an Apple II file what it is (its types,
// its Finder information) are offered a second time under "user." names. The resource fork is
// not: it can be far larger than a host file system keeps for a file's attributes, and travels as
// a file of the NAPS view instead.
class UserNames {
public:
    // `names` followed by the "user." names of those that have one.
    static std::vector<std::string> Listed(const std::vector<std::string>& names);
    // The attribute a name asked for stands for: "user.X" for such an X is X, anything else is
    // itself.
    static std::string_view Meant(std::string_view name);

    static constexpr std::string_view kPrefix = "user.";
};

} // namespace FS

#endif
