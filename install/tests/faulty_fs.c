/* A file system for the tests: the files of a backing directory, with two
 * faults of real network and user-space file systems.
 *
 *   install_faulty_fs BACKING MOUNTPOINT [fuse options]
 *
 *   - A file whose name begins with "unreadable" fails every read with EIO,
 *     as a disk with a bad block does.
 *   - While BACKING/.quota-exceeded exists, writes are taken and dropped,
 *     and the first flush of a descriptor that dropped some (the close of
 *     one) fails with EDQUOT: the way a file system that writes back at
 *     close reports a full quota.
 *
 * Everything else is passed to the backing directory.  Runs in the
 * foreground, single-threaded, until the mount goes. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int base = -1; /* the backing directory */

/* The backing name of path: relative to base, "." for the root. */
static const char *rel(const char *path) { return path[1] ? path + 1 : "."; }

static int fail(void) { return -errno; }

static int quota_exceeded(void) { return faccessat(base, ".quota-exceeded", F_OK, 0) == 0; }

static int unreadable(const char *path) {
  const char *slash = strrchr(path, '/');
  return strncmp(slash ? slash + 1 : path, "unreadable", 10) == 0;
}

/* The descriptor's state: the backing descriptor, whether it dropped data. */
struct handle {
  int fd;
  int dropped;
  int unreadable;
};

static struct handle *handle_of(struct fuse_file_info *fi) { return (struct handle *)(uintptr_t)fi->fh; }

static int keep_handle(struct fuse_file_info *fi, int fd, const char *path) {
  struct handle *h = calloc(1, sizeof *h);
  if (h == NULL) {
    close(fd);
    return -ENOMEM;
  }
  h->fd = fd;
  h->unreadable = unreadable(path);
  fi->fh = (uintptr_t)h;
  return 0;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  /* Writes reach the file system at once; a flush is sent at each close. */
  conn->want &= ~(unsigned)FUSE_CAP_WRITEBACK_CACHE;
  cfg->use_ino = 1;
  /* A removed file is gone at once also while it is open, not renamed to a
   * hidden name that keeps its directory from being removed. */
  cfg->hard_remove = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  if (fi != NULL) return fstat(handle_of(fi)->fd, st) == 0 ? 0 : fail();
  return fstatat(base, rel(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int fs_readlink(const char *path, char *buf, size_t size) {
  ssize_t n = readlinkat(base, rel(path), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = '\0';
  return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  int fd = openat(base, rel(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail();
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return fail();
  }
  for (struct dirent *e; (e = readdir(dir)) != NULL;) {
    struct stat st = {.st_ino = e->d_ino, .st_mode = (mode_t)DTTOIF(e->d_type)};
    if (fill(buf, e->d_name, &st, 0, 0)) break;
  }
  closedir(dir);
  return 0;
}

static int fs_mkdir(const char *path, mode_t mode) { return mkdirat(base, rel(path), mode) == 0 ? 0 : fail(); }
static int fs_unlink(const char *path) { return unlinkat(base, rel(path), 0) == 0 ? 0 : fail(); }
static int fs_rmdir(const char *path) { return unlinkat(base, rel(path), AT_REMOVEDIR) == 0 ? 0 : fail(); }
static int fs_symlink(const char *text, const char *path) { return symlinkat(text, base, rel(path)) == 0 ? 0 : fail(); }
static int fs_link(const char *from, const char *to) {
  return linkat(base, rel(from), base, rel(to), 0) == 0 ? 0 : fail();
}

static int fs_rename(const char *from, const char *to, unsigned int flags) {
  return renameat2(base, rel(from), base, rel(to), flags) == 0 ? 0 : fail();
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  if (fi != NULL) return fchmod(handle_of(fi)->fd, mode) == 0 ? 0 : fail();
  return fchmodat(base, rel(path), mode, 0) == 0 ? 0 : fail();
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  if (fi != NULL) return fchown(handle_of(fi)->fd, uid, gid) == 0 ? 0 : fail();
  return fchownat(base, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (fi != NULL) return ftruncate(handle_of(fi)->fd, size) == 0 ? 0 : fail();
  int fd = openat(base, rel(path), O_WRONLY);
  if (fd < 0) return fail();
  int result = ftruncate(fd, size) == 0 ? 0 : fail();
  close(fd);
  return result;
}

static int fs_utimens(const char *path, const struct timespec times[2], struct fuse_file_info *fi) {
  if (fi != NULL) return futimens(handle_of(fi)->fd, times) == 0 ? 0 : fail();
  return utimensat(base, rel(path), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  int fd = openat(base, rel(path), fi->flags & ~(O_NOFOLLOW | O_NONBLOCK | O_CREAT));
  return fd < 0 ? fail() : keep_handle(fi, fd, path);
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int fd = openat(base, rel(path), fi->flags | O_CREAT, mode);
  return fd < 0 ? fail() : keep_handle(fi, fd, path);
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path;
  if (handle_of(fi)->unreadable) return -EIO;
  ssize_t n = pread(handle_of(fi)->fd, buf, size, offset);
  return n < 0 ? fail() : (int)n;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path;
  if (quota_exceeded()) {
    handle_of(fi)->dropped = 1;
    return (int)size;
  }
  ssize_t n = pwrite(handle_of(fi)->fd, buf, size, offset);
  return n < 0 ? fail() : (int)n;
}

static int fs_flush(const char *path, struct fuse_file_info *fi) {
  (void)path;
  struct handle *h = handle_of(fi);
  if (h->dropped) {
    h->dropped = 0;
    return -EDQUOT;
  }
  return 0;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  struct handle *h = handle_of(fi);
  if (h->dropped) return -EDQUOT;
  return (datasync ? fdatasync(h->fd) : fsync(h->fd)) == 0 ? 0 : fail();
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close(handle_of(fi)->fd);
  free(handle_of(fi));
  return 0;
}

static int fs_statfs(const char *path, struct statvfs *st) {
  (void)path;
  return fstatvfs(base, st) == 0 ? 0 : fail();
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
    .init = fs_init,
    .create = fs_create,
    .utimens = fs_utimens,
};

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s backing mountpoint [fuse options]\n", argv[0]);
    return 64;
  }
  base = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) {
    perror(argv[1]);
    return 66;
  }
  /* fuse_main's arguments: the program, the mount point, foreground and
   * single-threaded, then the caller's options. */
  char *args[64];
  int n = 0;
  args[n++] = argv[0];
  args[n++] = argv[2];
  args[n++] = "-f";
  args[n++] = "-s";
  for (int i = 3; i < argc && n < 63; i++) args[n++] = argv[i];
  args[n] = NULL;
  umask(0);
  return fuse_main(n, args, &operations, NULL);
}
