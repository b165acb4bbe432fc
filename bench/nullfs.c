/* A FUSE low-level file system that does nothing but answer: it serves a tree of directories and
 * files described by a manifest, every file reads as zeros from one static buffer, and every
 * file has the same few extended attributes. Timeouts are 0.0 unless --timeout=SECONDS gives
 * others (as the daemons' -o timeout), so the kernel asks again on every use. It costs only the
 * round trips themselves, which makes it the ceiling of any mount on the same libfuse (built with
 * the daemons' PELLIX_FUSE) on the host it runs on, with the same timeouts.
 *
 *     bench_nullfs MANIFEST MOUNTPOINT [--timeout=SECONDS] [--write] [fuse options]
 *
 * Manifest lines: "d PATH" for a directory, "f SIZE PATH" for a file; parents come first. It
 * always stays in the foreground and runs the single-threaded loop.
 *
 * With --write the mount is read-write (with large writes, as the writable daemon mounts): files
 * and directories can be made, removed and renamed, and every byte written is thrown away; only
 * a file's size and mode are kept, so that what a copy does after writing (stat, chmod, utimens,
 * a rename into place) answers as it would anywhere. Without it the mount is read-only. */

#if PELLIX_FUSE == 2
#define FUSE_USE_VERSION 26
#else
#define FUSE_USE_VERSION 314
#endif
#include <fuse_lowlevel.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Keeps the whole tree in one growing table, where a node's inode number is its index plus one,
   and answers kernel requests from it. The manifest is read into the table and its child lists
   sorted before mounting, since name lookups are binary searches. Handlers turn inode numbers into
   nodes, check the kind, then reply exactly once per request; the modifying ones also keep the
   lists sorted. They share the table without locks, which holds because the session loop runs one
   request at a time. Pointers into the table last just until the next node is added, as growth may
   move it. */
struct node {
    char* name;
    int dir;
    mode_t mode; /* the permission bits */
    unsigned long long size;
    fuse_ino_t parent;
    fuse_ino_t* children; /* sorted by name */
    size_t childCount, childRoom;
};

/* Slots are appended and not given back, so an inode number is not reused, even after its entry is
   removed. */
static struct node* nodes; /* nodes[ino - 1]; inode 1 is the root */
static size_t nodeCount, nodeRoom;
/* 128 KiB, which also caps how much a single read reply can carry. */
static char zeros[1 << 17];
static double timeout; /* entry and attribute timeouts, seconds */
static int writable;

static const char* const xattrNames[] = {"user.bench.type", "user.bench.aux", "user.bench.mime"};
/* Taken from the array, so a name added above is picked up by both xattr handlers. */
enum { kXattrCount = sizeof xattrNames / sizeof xattrNames[0] };
static const char xattrValue[] = "application/octet-stream";

/* Exits on failure, so callers use the result unchecked. The old pointer is dead afterwards, and
   so is every pointer derived from it. */
static void* xalloc(void* p, size_t size) {
    p = realloc(p, size);
    if (!p) {
        perror("realloc");
        exit(1);
    }
    return p;
}

/* Appends a node and returns its inode number. With a parent, the number goes at the end of that
   parent's children, unsorted, which suits loading because the lists are sorted afterwards. With
   parent 0 it is linked nowhere: that serves the root, and make(), which links the node in order
   itself. */
static fuse_ino_t addNode(const char* name, int dir, unsigned long long size, fuse_ino_t parent) {
    /* Capacity goes 256, 512, 1024 and so on. The table may move here, so callers must fetch their
       node pointers again after this call. */
    if (nodeCount == nodeRoom) {
        nodeRoom = nodeRoom ? nodeRoom * 2 : 256;
        nodes = xalloc(nodes, nodeRoom * sizeof *nodes);
    }
    struct node* n = &nodes[nodeCount++];
    memset(n, 0, sizeof *n);
    n->name = strdup(name);
    n->dir = dir;
    n->mode = dir ? 0555 : 0444;
    n->size = size;
    n->parent = parent;
    /* The count was already raised, so it equals index plus one: the first node added gets inode
       1. */
    fuse_ino_t ino = nodeCount;
    if (parent) {
        /* Looked up after the table may have moved; taken earlier, this pointer could be stale. */
        struct node* p = &nodes[parent - 1];
        if (p->childCount == p->childRoom) {
            p->childRoom = p->childRoom ? p->childRoom * 2 : 16;
            p->children = xalloc(p->children, p->childRoom * sizeof *p->children);
        }
        p->children[p->childCount++] = ino;
    }
    return ino;
}

/* Gives NULL for 0 and for numbers past the table. A removed node is still found, so a file that
   is open when unlinked keeps answering. */
static struct node* nodeOf(fuse_ino_t ino) {
    return ino >= 1 && ino <= nodeCount ? &nodes[ino - 1] : NULL;
}

/* Byte order through strcmp, the same order child() and slotOf() search by; the three must agree
   or lookups miss entries. */
static int byName(const void* a, const void* b) {
    return strcmp(nodes[*(const fuse_ino_t*)a - 1].name, nodes[*(const fuse_ino_t*)b - 1].name);
}

/* The child of `dir` called `name`, or 0. */
static fuse_ino_t child(const struct node* dir, const char* name) {
    /* Binary search over the half-open range lo to hi, so the children must already be sorted. An
       empty directory skips the loop and gives 0, which is no valid inode. */
    size_t lo = 0, hi = dir->childCount;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = strcmp(name, nodes[dir->children[mid] - 1].name);
        if (c == 0)
            return dir->children[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return 0;
}

/* Where `name` is or belongs among the sorted children of `dir`. */
static size_t slotOf(const struct node* dir, const char* name) {
    /* Finds the first child whose name is not less than `name`. With children a, c, e and the name
       d: mid 1 is c, so lo becomes 2; mid 2 is e, so hi becomes 2, and the answer is 2. A name
       after all the others gives childCount. */
    size_t lo = 0, hi = dir->childCount;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (strcmp(nodes[dir->children[mid] - 1].name, name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Links `ino` into `parent`, keeping the children sorted; its name must be new there. */
static void linkChild(fuse_ino_t parent, fuse_ino_t ino) {
    struct node* p = &nodes[parent - 1];
    if (p->childCount == p->childRoom) {
        p->childRoom = p->childRoom ? p->childRoom * 2 : 16;
        p->children = xalloc(p->children, p->childRoom * sizeof *p->children);
    }
    /* Searches by the node's current name, so a rename must store the new name before linking. */
    size_t at = slotOf(p, nodes[ino - 1].name);
    /* Shifts the tail up one place; the room for it was made above. At the end of the list the
       length is zero and nothing moves. */
    memmove(p->children + at + 1, p->children + at, (p->childCount - at) * sizeof *p->children);
    p->children[at] = ino;
    ++p->childCount;
    nodes[ino - 1].parent = parent;
}

/* Searches by inode number rather than name, so it does not depend on the order. Closing the gap
   keeps the rest sorted. The node and its name stay in the table, and an inode that isn't there
   changes nothing. */
static void unlinkChild(fuse_ino_t parent, fuse_ino_t ino) {
    struct node* p = &nodes[parent - 1];
    for (size_t i = 0; i < p->childCount; ++i)
        if (p->children[i] == ino) {
            memmove(p->children + i, p->children + i + 1,
                    (p->childCount - i - 1) * sizeof *p->children);
            --p->childCount;
            return;
        }
}

/* Finds the directory holding `path` (made of "a/b/c"), leaving the last part in *leaf. */
static fuse_ino_t parentOf(char* path, char** leaf) {
    /* Starts at the root, which must therefore exist before the first manifest line. For "a/b/c"
       it steps into a, then b, and leaves "c" as the leaf; a path without a slash belongs to the
       root. The slashes in `path` are overwritten. */
    fuse_ino_t at = 1;
    char* part = path;
    for (char* slash; (slash = strchr(part, '/')) != NULL; part = slash + 1) {
        *slash = 0;
        struct node* d = nodeOf(at);
        fuse_ino_t next = 0;
        /* A plain scan, because the lists are still unsorted while the manifest loads and child()
           could miss an entry. */
        for (size_t i = 0; i < d->childCount; ++i)
            if (strcmp(nodes[d->children[i] - 1].name, part) == 0)
                next = d->children[i];
        /* A missing part or a file in the middle of the path gives 0, which the loader reports as
           a bad line. This is why parents must come first. */
        if (!next || !nodes[next - 1].dir)
            return 0;
        at = next;
    }
    *leaf = part;
    return at;
}

static int loadManifest(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        perror(path);
        return -1;
    }
    /* The root takes inode 1, the number FUSE uses for the root of a mount. It has no parent and
       an empty name. */
    addNode("", 1, 0, 0);
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        unsigned long long size = 0;
        char* rest;
        int dir = line[0] == 'd';
        if (dir && line[1] == ' ') {
            rest = line + 2;
        } else if (line[0] == 'f' && line[1] == ' ') {
            /* For "f 120 a/b", `rest` stops at the space after 120, and the step past it leaves
               "a/b". Without a space there, as when no number follows, the line is skipped. */
            size = strtoull(line + 2, &rest, 10);
            if (*rest != ' ')
                continue;
            ++rest;
        } else {
            /* Lines of any other form are ignored without an error, unlike those whose parent
               can't be found. */
            continue;
        }
        char* leaf;
        fuse_ino_t parent = parentOf(rest, &leaf);
        /* An empty leaf comes from a path that is empty or ends in a slash. */
        if (!parent || !*leaf) {
            fprintf(stderr, "%s: bad line\n", path);
            fclose(f);
            return -1;
        }
        addNode(leaf, dir, size, parent);
    }
    fclose(f);
    /* Sorting once here, after the last append, makes child() usable; it has to happen before the
       first request is served. Childless nodes are passed over, as their list is NULL. */
    for (size_t i = 0; i < nodeCount; ++i)
        if (nodes[i].childCount)
            qsort(nodes[i].children, nodes[i].childCount, sizeof(fuse_ino_t), byName);
    return 0;
}

/* The one place attributes are built, so lookup, getattr, setattr and the creating calls agree.
   Fields not set below stay zero, among them owner and times. */
static void fill(fuse_ino_t ino, const struct node* n, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = (n->dir ? S_IFDIR : S_IFREG) | n->mode;
    st->st_nlink = n->dir ? 2 : 1;
    st->st_size = n->dir ? 512 : (off_t)n->size;
    st->st_blksize = 512;
}

static void null_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    struct node* p = nodeOf(parent);
    /* A parent that is unknown or not a directory is answered like a missing name. */
    fuse_ino_t ino = p && p->dir ? child(p, name) : 0;
    if (!ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param e;
    /* Leaves the generation at 0, which suits inode numbers that aren't reused. */
    memset(&e, 0, sizeof e);
    e.ino = ino;
    e.attr_timeout = timeout;
    e.entry_timeout = timeout;
    fill(ino, nodeOf(ino), &e.attr);
    fuse_reply_entry(req, &e);
}

static void null_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)fi;
    struct node* n = nodeOf(ino);
    if (!n) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill(ino, n, &st);
    fuse_reply_attr(req, &st, timeout);
}

static void null_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    struct node* n = nodeOf(ino);
    if (!n || !n->dir) {
        fuse_reply_err(req, n ? ENOTDIR : ENOENT);
        return;
    }
    fuse_reply_open(req, fi);
}

/* Offsets are positions in the sorted child list. Each entry carries the position after it, so the
   kernel's next call resumes there; once that reaches childCount, the reply is empty, which marks
   the end of the directory. */
static void null_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                         struct fuse_file_info* fi) {
    (void)fi;
    struct node* n = nodeOf(ino);
    if (!n || !n->dir) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char* buf = malloc(size);
    if (!buf) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    size_t used = 0;
    struct stat st;
    memset(&st, 0, sizeof st);
    for (size_t i = (size_t)off; i < n->childCount; ++i) {
        const struct node* c = &nodes[n->children[i] - 1];
        st.st_ino = n->children[i];
        st.st_mode = c->dir ? S_IFDIR : S_IFREG;
        /* With no buffer, this call just returns the padded size the entry needs. Checking that
           first keeps a partial entry out of the reply. */
        size_t need = fuse_add_direntry(req, NULL, 0, c->name, NULL, 0);
        if (used + need > size)
            break;
        /* The stat passed here supplies just the inode number and the file type. The offset i + 1
           names the next entry: after the first child the kernel comes back with 1. */
        fuse_add_direntry(req, buf + used, size - used, c->name, &st, (off_t)(i + 1));
        used += need;
    }
    fuse_reply_buf(req, buf, used);
    free(buf);
}

static void null_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    (void)fi;
    /* Error 0 means success. The request still has to be answered, though there is no handle to
       free. */
    fuse_reply_err(req, 0);
}

static void null_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    struct node* n = nodeOf(ino);
    if (!n || n->dir) {
        fuse_reply_err(req, n ? EISDIR : ENOENT);
        return;
    }
    /* The low two bits hold the access mode: zero is read-only, anything else asks to write.
       O_TRUNC counts just in that case. */
    if (fi->flags & 3) {
        if (!writable) {
            fuse_reply_err(req, EACCES);
            return;
        }
        if (fi->flags & O_TRUNC)
            n->size = 0;
    }
    /* With a nonzero timeout, pages cached by an earlier open stay valid; with zero, each open
       drops them, so reads come back here. */
    fi->keep_cache = timeout > 0;
    fuse_reply_open(req, fi);
}

static void null_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                      struct fuse_file_info* fi) {
    (void)fi;
    struct node* n = nodeOf(ino);
    if (!n || n->dir) {
        fuse_reply_err(req, EIO);
        return;
    }
    unsigned long long at = (unsigned long long)off;
    /* Clips the request to the file's end. For a size of 10000, an offset of 8192 and 4096 bytes
       asked, 1808 are returned. The first test must precede the subtraction, which would wrap for
       an offset past the end; such a read returns no bytes, meaning end of file. */
    size_t count = at >= n->size ? 0 : n->size - at < size ? (size_t)(n->size - at) : size;
    if (count > sizeof zeros)
        count = sizeof zeros;
    fuse_reply_buf(req, zeros, count);
}

static void null_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    (void)fi;
    fuse_reply_err(req, 0);
}

static void null_statfs(fuse_req_t req, fuse_ino_t ino) {
    (void)ino;
    struct statvfs s;
    memset(&s, 0, sizeof s);
    /* Block and file counts stay zero, so the mount reports no capacity. */
    s.f_bsize = s.f_frsize = 512;
    s.f_namemax = 255;
    fuse_reply_statfs(req, &s);
}

static void null_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    (void)ino;
    char list[256];
    size_t used = 0;
    for (int i = 0; i < kXattrCount; ++i) {
        /* Counts the terminating NUL, since the reply is the names back to back, each ended by
           one. The three take 16, 15 and 16 bytes, 47 in all, well within `list`; longer additions
           must still fit. */
        size_t len = strlen(xattrNames[i]) + 1;
        memcpy(list + used, xattrNames[i], len);
        used += len;
    }
    /* Size 0 asks how much room is needed, so the length is sent instead of the data. A buffer
       that is too small gets ERANGE, not a shortened list. */
    if (size == 0)
        fuse_reply_xattr(req, used);
    else if (size < used)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, list, used);
}

static void null_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    (void)ino;
    int known = 0;
    for (int i = 0; i < kXattrCount; ++i)
        known |= strcmp(name, xattrNames[i]) == 0;
    /* The NUL is left out, as attribute values are plain bytes: 24 here. The size rules are those
       of the list handler. */
    size_t len = sizeof xattrValue - 1;
    if (!known)
        fuse_reply_err(req, ENODATA);
    else if (size == 0)
        fuse_reply_xattr(req, len);
    else if (size < len)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, xattrValue, len);
}

/* What a new entry answers, for create, mknod and mkdir. */
static void entryOf(fuse_ino_t ino, struct fuse_entry_param* e) {
    memset(e, 0, sizeof *e);
    e->ino = ino;
    e->attr_timeout = timeout;
    e->entry_timeout = timeout;
    fill(ino, nodeOf(ino), &e->attr);
}

/* Makes an entry in `parent`: its node number, or 0 with *err set. */
static fuse_ino_t make(fuse_ino_t parent, const char* name, int dir, mode_t mode, int* err) {
    struct node* p = nodeOf(parent);
    if (!p || !p->dir) {
        *err = p ? ENOTDIR : ENOENT;
        return 0;
    }
    /* Refusing duplicates here is what gives linkChild() the new name it requires. */
    if (child(p, name)) {
        *err = EEXIST;
        return 0;
    }
    /* Parent 0 stops addNode() from appending at the end, which would break the sorted order. The
       table may have moved, so `p` must not be used past this point. */
    fuse_ino_t ino = addNode(name, dir, 0, 0);
    /* Replaces the read-only default bits and drops the file type, which fill() adds back from
       `dir`. */
    nodes[ino - 1].mode = mode & 07777;
    linkChild(parent, ino);
    return ino;
}

static void null_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                        struct fuse_file_info* fi) {
    /* Set by make() whenever it returns 0, and read in that case alone. */
    int err;
    fuse_ino_t ino = make(parent, name, 0, mode, &err);
    if (!ino) {
        fuse_reply_err(req, err);
        return;
    }
    struct fuse_entry_param e;
    entryOf(ino, &e);
    fuse_reply_create(req, &e, fi);
}

static void null_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                       dev_t rdev) {
    (void)rdev;
    /* The answer for devices, pipes and sockets, which skip make(); for a regular file, make()
       supplies the error. */
    int err = EPERM;
    fuse_ino_t ino = S_ISREG(mode) ? make(parent, name, 0, mode, &err) : 0;
    if (!ino) {
        fuse_reply_err(req, err);
        return;
    }
    struct fuse_entry_param e;
    entryOf(ino, &e);
    fuse_reply_entry(req, &e);
}

static void null_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    int err;
    fuse_ino_t ino = make(parent, name, 1, mode, &err);
    if (!ino) {
        fuse_reply_err(req, err);
        return;
    }
    struct fuse_entry_param e;
    entryOf(ino, &e);
    fuse_reply_entry(req, &e);
}

static void null_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                       struct fuse_file_info* fi) {
    (void)buf;
    (void)fi;
    /* Size only grows here: on a 120-byte file, 50 bytes at offset 100 make it 150, while 50 bytes
       at offset 0 leave it at 120. */
    struct node* n = nodeOf(ino);
    if (!n || n->dir) {
        fuse_reply_err(req, EBADF);
        return;
    }
    /* off is never negative here and size at most a request: the sum cannot wrap. */
    unsigned long long end = (unsigned long long)off + size;
    if (end > n->size)
        n->size = end;
    /* Reports the full size as written, so the caller sees no short write. */
    fuse_reply_write(req, size);
}

static void null_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                         struct fuse_file_info* fi) {
    (void)fi;
    struct node* n = nodeOf(ino);
    if (!n) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    /* Checked before anything is stored, so a refused request leaves the mode untouched too. */
    if ((to_set & FUSE_SET_ATTR_SIZE) && n->dir) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (to_set & FUSE_SET_ATTR_SIZE)
        n->size = (unsigned long long)attr->st_size;
    if (to_set & FUSE_SET_ATTR_MODE)
        n->mode = attr->st_mode & 07777;
    /* Owners and times are not kept: every entry shows the same ones. */
    struct stat st;
    /* The reply carries the attributes after the change. Requests that set just owners or times
       succeed as well, with nothing altered. */
    fill(ino, n, &st);
    fuse_reply_attr(req, &st, timeout);
}

/* The child `name` of directory `parent`, or 0 with *err set. */
static fuse_ino_t existing(fuse_ino_t parent, const char* name, int* err) {
    /* Leaves *err alone on success, so callers may read it just when the result is 0 or after
       setting it themselves. */
    struct node* p = nodeOf(parent);
    fuse_ino_t ino = p && p->dir ? child(p, name) : 0;
    if (!ino)
        *err = p && !p->dir ? ENOTDIR : ENOENT;
    return ino;
}

static void null_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    int err;
    fuse_ino_t ino = existing(parent, name, &err);
    /* Clearing `ino` turns a found entry into a failure, so the single reply at the end covers
       both outcomes. */
    if (ino && nodes[ino - 1].dir)
        ino = 0, err = EISDIR;
    if (ino)
        unlinkChild(parent, ino);
    fuse_reply_err(req, ino ? 0 : err);
}

/* The mirror of unlink: the target must be a directory, and an empty one, so no children are left
   without a path to them. */
static void null_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    int err;
    fuse_ino_t ino = existing(parent, name, &err);
    if (ino && !nodes[ino - 1].dir)
        ino = 0, err = ENOTDIR;
    else if (ino && nodes[ino - 1].childCount)
        ino = 0, err = ENOTEMPTY;
    if (ino)
        unlinkChild(parent, ino);
    fuse_reply_err(req, ino ? 0 : err);
}

static void null_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                        const char* newname
#if PELLIX_FUSE != 2
                        ,
                        unsigned flags
#endif
) {
    int err;
#if PELLIX_FUSE != 2
    if (flags) {
        fuse_reply_err(req, EINVAL);
        return;
    }
#endif
    fuse_ino_t ino = existing(parent, name, &err);
    struct node* to = nodeOf(newparent);
    if (ino && (!to || !to->dir))
        ino = 0, err = to ? ENOTDIR : ENOENT;
    fuse_ino_t old = ino ? child(to, newname) : 0;
    if (old == ino && ino) {
        fuse_reply_err(req, 0);
        return;
    }
    if (old) {
        const struct node* o = &nodes[old - 1];
        if (o->dir && !nodes[ino - 1].dir)
            ino = 0, err = EISDIR;
        else if (!o->dir && nodes[ino - 1].dir)
            ino = 0, err = ENOTDIR;
        else if (o->childCount)
            ino = 0, err = ENOTEMPTY;
    }
    if (!ino) {
        fuse_reply_err(req, err);
        return;
    }
    /* Copied first, so that running out of memory changes nothing. */
    char* renamed = strdup(newname);
    if (!renamed) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (old)
        unlinkChild(newparent, old);
    unlinkChild(parent, ino);
    free(nodes[ino - 1].name);
    nodes[ino - 1].name = renamed;
    linkChild(newparent, ino);
    fuse_reply_err(req, 0);
}

static void null_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                          size_t size, int flags) {
    (void)name;
    (void)value;
    (void)size;
    (void)flags;
    /* Accepts any attribute on a known inode and drops it; getxattr goes on answering with the
       fixed set. */
    fuse_reply_err(req, nodeOf(ino) ? 0 : ENOENT);
}

/* Nothing is kept, so there is nothing to make durable. */
static void null_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    (void)fi;
    fuse_reply_err(req, 0);
}

static void null_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
    (void)ino;
    (void)datasync;
    (void)fi;
    fuse_reply_err(req, 0);
}

#if PELLIX_FUSE != 2
static void null_init(void* userdata, struct fuse_conn_info* conn) {
    (void)userdata;
    conn->want &= ~(FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_HANDLE_KILLPRIV |
                    FUSE_CAP_ASYNC_DIO | FUSE_CAP_IOCTL_DIR | FUSE_CAP_PARALLEL_DIROPS);
}
#endif

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_nullfs MANIFEST MOUNTPOINT [--timeout=SECONDS] [--write] "
                        "[fuse options]\n");
        return 1;
    }
    if (loadManifest(argv[1]) < 0)
        return 1;

    /* libfuse takes the program name and the options; the manifest and mount point are ours. */
    struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
    fuse_opt_add_arg(&args, argv[0]);
    for (int i = 3; i < argc; ++i) {
        if (strncmp(argv[i], "--timeout=", 10) == 0)
            timeout = strtod(argv[i] + 10, NULL);
        else if (strcmp(argv[i], "--write") == 0)
            writable = 1;
        else
            fuse_opt_add_arg(&args, argv[i]);
    }
    fuse_opt_add_arg(&args, writable ? "-ofsname=bench_nullfs,subtype=bench_nullfs"
                                     : "-oro,fsname=bench_nullfs,subtype=bench_nullfs");
#if PELLIX_FUSE == 2
    if (writable)
        fuse_opt_add_arg(&args, "-obig_writes");
#endif

    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.lookup = null_lookup;
    ops.getattr = null_getattr;
    ops.opendir = null_opendir;
    ops.readdir = null_readdir;
    ops.releasedir = null_releasedir;
    ops.open = null_open;
    ops.read = null_read;
    ops.release = null_release;
    ops.statfs = null_statfs;
    ops.listxattr = null_listxattr;
    ops.getxattr = null_getxattr;
    if (writable) {
        ops.create = null_create;
        ops.mknod = null_mknod;
        ops.mkdir = null_mkdir;
        ops.write = null_write;
        ops.setattr = null_setattr;
        ops.unlink = null_unlink;
        ops.rmdir = null_rmdir;
        ops.rename = null_rename;
        ops.setxattr = null_setxattr;
        ops.flush = null_flush;
        ops.fsync = null_fsync;
    }

    int err = 1;
#if PELLIX_FUSE == 2
    struct fuse_chan* ch = fuse_mount(argv[2], &args);
    if (ch) {
        struct fuse_session* se = fuse_lowlevel_new(&args, &ops, sizeof ops, NULL);
        if (se) {
            if (fuse_set_signal_handlers(se) == 0) {
                fuse_session_add_chan(se, ch);
                err = fuse_session_loop(se) != 0;
                fuse_remove_signal_handlers(se);
                fuse_session_remove_chan(ch);
            }
            fuse_session_destroy(se);
        }
        fuse_unmount(argv[2], ch);
    }
#else
    /* The same requests as the daemons ask of the kernel (see the daemons' connection). */
    ops.init = null_init;
    struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, NULL);
    if (se) {
        if (fuse_session_mount(se, argv[2]) == 0) {
            if (fuse_set_signal_handlers(se) == 0) {
                err = fuse_session_loop(se) < 0;
                fuse_remove_signal_handlers(se);
            }
            fuse_session_unmount(se);
        }
        fuse_session_destroy(se);
    }
#endif
    fuse_opt_free_args(&args);
    return err;
}
