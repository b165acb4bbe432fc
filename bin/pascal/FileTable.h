#ifndef PELLIX_BIN_PASCAL_FILETABLE_H
#define PELLIX_BIN_PASCAL_FILETABLE_H

#include "Pascal/FileEntry.h"

#include <cstdint>
#include <memory>
#include <vector>

// The open files of the daemon: a file handle is an index into `fd_table`, whose slot shares
// ownership of the file entry from open to release. Freed indices are handed out again most
// recently freed first. Not locked: the caller keeps concurrent users apart.
class FileTable {
public:
    // Stores `file` in a slot and returns the slot's index.
    uint64_t open(std::shared_ptr<Pascal::FileEntry> file) {
        if (!fd_table_available.empty()) {
            uint64_t fh = fd_table_available.back();
            fd_table_available.pop_back();
            fd_table[fh] = std::move(file);
            return fh;
        }
        fd_table.push_back(std::move(file));
        return fd_table.size() - 1;
    }

    // The file held in slot `fh`; empty when that handle is not open.
    std::shared_ptr<Pascal::FileEntry> at(uint64_t fh) const {
        return fh < fd_table.size() ? fd_table[fh] : nullptr;
    }

    // Empties slot `fh` and makes its index the next one handed out. A handle that is not open
    // changes nothing, so a stray release can never put an index on the stack twice.
    bool release(uint64_t fh) {
        if (fh >= fd_table.size() || !fd_table[fh])
            return false;
        fd_table[fh].reset();
        fd_table_available.push_back(fh);
        return true;
    }

    // Handles open at present.
    size_t openCount() const { return fd_table.size() - fd_table_available.size(); }

private:
    std::vector<std::shared_ptr<Pascal::FileEntry>> fd_table;
    std::vector<uint64_t> fd_table_available;
};

#endif
