#ifndef PELLIX_BIN_PELLIX_PRODOSFS_H
#define PELLIX_BIN_PELLIX_PRODOSFS_H

#define FUSE_USE_VERSION 26
#include <fuse_lowlevel.h>

#include "ProDOS/Disk.h"
#include "ProDOS/File.h"

#include <memory>
#include <string>
#include <sys/stat.h>

// Process-wide state of the daemon: set up by main before the session starts, then only read.
extern std::string fDiskImage;
extern std::shared_ptr<Disk> disk;
extern VolumeEntry volume;

// True when `name` can be a ProDOS file name: a letter, then letters, digits or dots, at most 15
// characters in all (ASCII only, whatever the locale).
bool validProdosName(const char* name);

// Attributes of an entry; a forked file's entry is turned into its data fork. Negative when the
// entry has none.
int prodos_stat(FileEntry& entry, struct stat* st);
int prodos_stat(const VolumeEntry& entry, struct stat* st);

// Reads the directory block that holds the entry `ino` names into `block` (512 bytes) and tells
// where the entry starts in it. Negative when the block cannot be read or the inode cannot name
// an entry.
int fetchEntryBlock(fuse_ino_t ino, uint8_t* block, unsigned* offset);

// `n` bytes of a fork (storage type 1, 2 or 3) from byte `offset`, into `out`. Negative when the
// reader fails.
int readFork(const FileEntry& fork, uint64_t offset, size_t n, std::vector<uint8_t>& out);

void prodos_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void prodos_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void prodos_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void prodos_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void prodos_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void prodos_statfs(fuse_req_t req, fuse_ino_t ino);
void prodos_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void prodos_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void prodos_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

void prodos_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void prodos_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size,
                     uint32_t position);
// The form of platforms whose getxattr has no position: reads from position 0.
void prodos_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);

#endif
