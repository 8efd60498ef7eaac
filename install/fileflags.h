// File flags in the platform's terms: the flag word of the stat records and
// chflags/fchflags/strtofflags.  On Linux the word is kept in the inode flags
// (FS_IOC_GETFLAGS/SETFLAGS, what lsattr and chattr show):
//   UF_IMMUTABLE, SF_IMMUTABLE -> FS_IMMUTABLE_FL   (lsattr i)
//   UF_APPEND, SF_APPEND       -> FS_APPEND_FL      (lsattr a)
//   UF_NODUMP                  -> FS_NODUMP_FL      (lsattr d)
// Other words are parsed but have no Linux flag: setting one fails with
// EOPNOTSUPP.  A file system without inode flags reports EOPNOTSUPP too.
#pragma once

#include <sys/stat.h>

// The platform's flag bits (values as the flag word defines them).
inline constexpr unsigned long UF_NODUMP = 0x00000001;
inline constexpr unsigned long UF_IMMUTABLE = 0x00000002;
inline constexpr unsigned long UF_APPEND = 0x00000004;
inline constexpr unsigned long UF_OPAQUE = 0x00000008;
inline constexpr unsigned long UF_NOUNLINK = 0x00000010;
inline constexpr unsigned long UF_SYSTEM = 0x00000080;
inline constexpr unsigned long UF_SPARSE = 0x00000100;
inline constexpr unsigned long UF_OFFLINE = 0x00000200;
inline constexpr unsigned long UF_REPARSE = 0x00000400;
inline constexpr unsigned long UF_ARCHIVE = 0x00000800;
inline constexpr unsigned long UF_READONLY = 0x00001000;
inline constexpr unsigned long UF_HIDDEN = 0x00008000;
inline constexpr unsigned long SF_ARCHIVED = 0x00010000;
inline constexpr unsigned long SF_IMMUTABLE = 0x00020000;
inline constexpr unsigned long SF_APPEND = 0x00040000;
inline constexpr unsigned long SF_NOUNLINK = 0x00100000;
inline constexpr unsigned long SF_SNAPSHOT = 0x00200000;

// A stat record together with the file's flag word (st_flags), which the
// Linux struct stat lacks.  Symbolic links, devices, fifos and sockets, and
// files on file systems without inode flags, have st_flags 0.  Read
// immutable and append-only flags come back as SF_IMMUTABLE and SF_APPEND.
struct file_status {
  struct stat st {};
  unsigned long st_flags = 0;
};

// stat (follows links), lstat and fstat with the flag word; one statx call
// each.  0 on success, -1 with errno.
[[nodiscard]] int stat_file(const char *path, file_status *out);
[[nodiscard]] int lstat_file(const char *path, file_status *out);
[[nodiscard]] int fstat_file(int fd, file_status *out);
// stat and lstat of name in the directory dir (a handle, or AT_FDCWD).
[[nodiscard]] int stat_file_at(int dir, const char *name, file_status *out);
[[nodiscard]] int lstat_file_at(int dir, const char *name, file_status *out);

// Sets the flag word of the open file (other Linux inode flags are kept).
// 0, or -1 with errno (EOPNOTSUPP: a word without Linux flag, or a file
// system without flags).
[[nodiscard]] int fchflags(int fd, unsigned long flags);
// The same by name, following symbolic links.
[[nodiscard]] int chflags(const char *path, unsigned long flags);

// Parses comma (or blank) separated flag words of *stringp into *setp
// ("no" before a word, and the word "dump", clear a flag: into *clrp when
// given, and out of *setp).  0 on success: the text itself is not changed.
// On an unknown word: -1 with errno EINVAL, and *stringp points to that
// word (a NUL-ended copy that lives until the next call); without memory
// for the copy: -1 with errno ENOMEM, *stringp unchanged.
[[nodiscard]] int strtofflags(char **stringp, unsigned long *setp, unsigned long *clrp);
