/* A FUSE low-level file system that does nothing but answer: it serves a tree of directories and
 * files described by a manifest, every file reads as zeros from one static buffer, and every
 * file has the same few extended attributes. Timeouts are 0.0 unless --timeout=SECONDS gives
 * others (as the daemons' -o timeout), so the kernel asks again on every use. It costs only the
 * round trips themselves, which makes it the ceiling of any libfuse-2 mount on the host it runs
 * on, with the same timeouts.
 *
 *     bench_nullfs MANIFEST MOUNTPOINT [--timeout=SECONDS] [fuse options]
 *
 * Manifest lines: "d PATH" for a directory, "f SIZE PATH" for a file; parents come first. It
 * always stays in the foreground and runs the single-threaded loop. */

#define FUSE_USE_VERSION 26
#include <fuse_lowlevel.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct node {
    char* name;
    int dir;
    unsigned long long size;
    fuse_ino_t parent;
    fuse_ino_t* children; /* sorted by name */
    size_t childCount, childRoom;
};

static struct node* nodes; /* nodes[ino - 1]; inode 1 is the root */
static size_t nodeCount, nodeRoom;
static char zeros[1 << 17];
static double timeout; /* entry and attribute timeouts, seconds */

static const char* const xattrNames[] = {"user.bench.type", "user.bench.aux", "user.bench.mime"};
enum { kXattrCount = sizeof xattrNames / sizeof xattrNames[0] };
static const char xattrValue[] = "application/octet-stream";

static void* xalloc(void* p, size_t size) {
    p = realloc(p, size);
    if (!p) {
        perror("realloc");
        exit(1);
    }
    return p;
}

static fuse_ino_t addNode(const char* name, int dir, unsigned long long size, fuse_ino_t parent) {
    if (nodeCount == nodeRoom) {
        nodeRoom = nodeRoom ? nodeRoom * 2 : 256;
        nodes = xalloc(nodes, nodeRoom * sizeof *nodes);
    }
    struct node* n = &nodes[nodeCount++];
    memset(n, 0, sizeof *n);
    n->name = strdup(name);
    n->dir = dir;
    n->size = size;
    n->parent = parent;
    fuse_ino_t ino = nodeCount;
    if (parent) {
        struct node* p = &nodes[parent - 1];
        if (p->childCount == p->childRoom) {
            p->childRoom = p->childRoom ? p->childRoom * 2 : 16;
            p->children = xalloc(p->children, p->childRoom * sizeof *p->children);
        }
        p->children[p->childCount++] = ino;
    }
    return ino;
}

static struct node* nodeOf(fuse_ino_t ino) {
    return ino >= 1 && ino <= nodeCount ? &nodes[ino - 1] : NULL;
}

static int byName(const void* a, const void* b) {
    return strcmp(nodes[*(const fuse_ino_t*)a - 1].name, nodes[*(const fuse_ino_t*)b - 1].name);
}

/* The child of `dir` called `name`, or 0. */
static fuse_ino_t child(const struct node* dir, const char* name) {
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

/* Finds the directory holding `path` (made of "a/b/c"), leaving the last part in *leaf. */
static fuse_ino_t parentOf(char* path, char** leaf) {
    fuse_ino_t at = 1;
    char* part = path;
    for (char* slash; (slash = strchr(part, '/')) != NULL; part = slash + 1) {
        *slash = 0;
        struct node* d = nodeOf(at);
        fuse_ino_t next = 0;
        for (size_t i = 0; i < d->childCount; ++i)
            if (strcmp(nodes[d->children[i] - 1].name, part) == 0)
                next = d->children[i];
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
            size = strtoull(line + 2, &rest, 10);
            if (*rest != ' ')
                continue;
            ++rest;
        } else {
            continue;
        }
        char* leaf;
        fuse_ino_t parent = parentOf(rest, &leaf);
        if (!parent || !*leaf) {
            fprintf(stderr, "%s: bad line\n", path);
            fclose(f);
            return -1;
        }
        addNode(leaf, dir, size, parent);
    }
    fclose(f);
    for (size_t i = 0; i < nodeCount; ++i)
        if (nodes[i].childCount)
            qsort(nodes[i].children, nodes[i].childCount, sizeof(fuse_ino_t), byName);
    return 0;
}

static void fill(fuse_ino_t ino, const struct node* n, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = n->dir ? S_IFDIR | 0555 : S_IFREG | 0444;
    st->st_nlink = n->dir ? 2 : 1;
    st->st_size = n->dir ? 512 : (off_t)n->size;
    st->st_blksize = 512;
}

static void null_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    struct node* p = nodeOf(parent);
    fuse_ino_t ino = p && p->dir ? child(p, name) : 0;
    if (!ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param e;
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
        size_t need = fuse_add_direntry(req, NULL, 0, c->name, NULL, 0);
        if (used + need > size)
            break;
        fuse_add_direntry(req, buf + used, size - used, c->name, &st, (off_t)(i + 1));
        used += need;
    }
    fuse_reply_buf(req, buf, used);
    free(buf);
}

static void null_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    (void)fi;
    fuse_reply_err(req, 0);
}

static void null_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    struct node* n = nodeOf(ino);
    if (!n || n->dir) {
        fuse_reply_err(req, n ? EISDIR : ENOENT);
        return;
    }
    if (fi->flags & 3) {
        fuse_reply_err(req, EACCES);
        return;
    }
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
    s.f_bsize = s.f_frsize = 512;
    s.f_namemax = 255;
    fuse_reply_statfs(req, &s);
}

static void null_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    (void)ino;
    char list[256];
    size_t used = 0;
    for (int i = 0; i < kXattrCount; ++i) {
        size_t len = strlen(xattrNames[i]) + 1;
        memcpy(list + used, xattrNames[i], len);
        used += len;
    }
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

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: bench_nullfs MANIFEST MOUNTPOINT [--timeout=SECONDS] [fuse options]\n");
        return 1;
    }
    if (loadManifest(argv[1]) < 0)
        return 1;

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

    /* libfuse takes the program name and the options; the manifest and mount point are ours. */
    struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
    fuse_opt_add_arg(&args, argv[0]);
    for (int i = 3; i < argc; ++i) {
        if (strncmp(argv[i], "--timeout=", 10) == 0)
            timeout = strtod(argv[i] + 10, NULL);
        else
            fuse_opt_add_arg(&args, argv[i]);
    }
    fuse_opt_add_arg(&args, "-oro,fsname=bench_nullfs,subtype=bench_nullfs");

    int err = 1;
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
    fuse_opt_free_args(&args);
    return err;
}
