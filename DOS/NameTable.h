#ifndef PELLIX_DOS_NAMETABLE_H
#define PELLIX_DOS_NAMETABLE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace DOS {

// The names a catalog's files are shown under, and the lookup of a name. A DOS name may hold
// any byte, so it is made fit for a path: control characters become the Unicode control
// pictures (U+2400 + byte, in UTF-8) and '/' becomes '_'. When two files show the same name,
// the second and later get "~2", "~3", ... in catalog order (skipping any suffixed name that
// another file already shows). An empty name, "." and ".." are not shown.
class NameTable {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // One name as the catalog cleans it (see FileEntry::name), made fit for a path.
    static std::string Display(std::string_view name);

    // The names of the files in catalog order.
    explicit NameTable(const std::vector<std::string>& names);

    size_t size() const { return _shown.size(); }
    // The name file i is shown under; empty when it is not shown.
    const std::string& shown(size_t index) const { return _shown[index]; }
    // The file shown under exactly this name, else the first (in catalog order) whose shown
    // name equals it in another letter case; npos when none does.
    size_t find(std::string_view name) const;

private:
    static std::string Fold(std::string_view name);

    std::vector<std::string> _shown;
    std::unordered_map<std::string, size_t> _exact;
    std::unordered_map<std::string, size_t> _folded;
};

} // namespace DOS

#endif
