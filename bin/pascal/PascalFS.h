#ifndef PELLIX_BIN_PASCAL_PASCALFS_H
#define PELLIX_BIN_PASCAL_PASCALFS_H

#define FUSE_USE_VERSION 26
#include <fuse_lowlevel.h>

#include "Pascal/FileEntry.h"
#include "Pascal/VolumeEntry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

// Path of the disk image: the first command-line argument that is not an option.
extern std::string fDiskImage;

// Fills `ops` with the daemon's operations; every other entry stays empty.
void init_ops(fuse_lowlevel_ops* ops);

// The file whose inode number is `inode`; empty when no file has it.
std::shared_ptr<Pascal::FileEntry> findChild(Pascal::VolumeEntry* volume, uint32_t inode);

// The name a file is listed and looked up under: its stored bytes, with NUL and '/' (which no
// directory entry of the kernel can carry) shown as '_'. Empty for a file that cannot be shown
// at all: an empty name, "." or "..".
std::string displayName(const Pascal::FileEntry& file);

// Attributes of the volume (the root directory) and of a file.
void stat(Pascal::VolumeEntry& volume, struct stat* st);
void stat(Pascal::FileEntry& file, struct stat* st);

void pascal_init(void* userdata, fuse_conn_info* conn);
void pascal_destroy(void* userdata);
void pascal_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void pascal_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void pascal_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void pascal_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void pascal_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void pascal_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void pascal_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void pascal_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void pascal_statfs(fuse_req_t req, fuse_ino_t ino);
void pascal_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
// The form of platforms whose getxattr has a position: the position is ignored.
void pascal_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size,
                     uint32_t position);
void pascal_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);

#endif
