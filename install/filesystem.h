// install: the file-system calls of the installer, in its own terms: the
// unnamed new file and how it gets a name, the steps of the private
// directory a strip program works in, a directory's flush, a directory
// handle that needs no read permission, names reached through their
// directory's handle, and the descriptors a child starts with.  Each promise holds whatever another process does to the names in
// the target's directory meanwhile.
//
// Nothing here prints, registers with the clean-up or ends the run: a call
// that fails returns false (or a descriptor that is none) with errno set,
// and the caller reports.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "util.h"

// ---- names by their directory's handle ----------------------------------------

// A name as a directory handle and a name in it, for the calls that take
// both.  dir is AT_FDCWD, and name the whole path, where the path has no
// directory part or ends in '/', or its directory cannot be opened: the
// call then meets, and reports, what the path itself would.
struct place {
  int dir;
  const char *name;
};

// The directory part of the last path asked for, opened once (O_PATH, so
// that it needs no permission on the directory itself) for every path in a
// row that has the same directory part: the sources of a run from one
// directory, the targets of a run into one.  The call on each name then
// walks one component instead of the whole path.  A directory that is
// renamed or replaced during the run is the one opened: the rest of the
// run goes on in it, not wherever its old path leads by then.
class directory_cache {
 public:
  // path's place; its handle is valid until the next call, and its name
  // points into path.
  place of(const char *path);
  // Whether the directories of the last places of this and other are known
  // to be two different directories (a look at each when it was opened,
  // and at the working directory once).  False when either is not known.
  [[nodiscard]] bool apart_from(const directory_cache &other) const;

 private:
  path_buffer text_;
  unique_fd handle_;
  bool in_working_directory_ = false; // the last path had no directory part
  bool known_ = false;                // identity_ holds the directory's device and inode
  struct stat identity_ {};
};

// ---- the new file ----------------------------------------------------------

// A new file with no name in the directory at directory, made with mode
// (less what the umask or a default ACL takes), open for reading and
// writing.  None, errno set, where the file system cannot make one
// (EOPNOTSUPP, EISDIR, EINVAL): the caller then makes a named one.
[[nodiscard]] unique_fd make_unnamed_file(place directory, mode_t mode);

// Gives the unnamed file fd the name at where, by its descriptor: no name
// leads to it before.  False with errno (EEXIST: the name is taken).
[[nodiscard]] bool name_unnamed_file(int fd, place where);

// Overwrites the six characters at x with letters and digits from a
// sequence seeded once per run from the kernel: the next temporary name to
// try.  The name only has to be free; the call that takes it refuses one
// that is taken.
void next_temp_letters(char *x);

// The file mode creation mask the run started with (asked once).
mode_t creation_mask();

// True when a file made in directory with mode has exactly that mode: the
// umask takes none of its bits, the directory has no default ACL, and the
// mode has no set-group-id bit (which the kernel may drop when the
// directory gives the file a group of another's).  Asks the kernel once per
// run and once per directory in a row, so that a run into one directory
// pays for it once.
[[nodiscard]] bool made_with_exact_mode(const char *directory, mode_t mode);

// Whether everything written through fd reached its file: false with the
// error that the file system reports when a descriptor of the file is closed.
// Network and user-space file systems write back at that flush and report
// a full disk or quota only there, after every write has succeeded; fd
// stays open (a second descriptor of it is closed).  On the local file
// systems whose close reports nothing this makes no call: the kind is asked
// once per run and once per directory in a row (directory: as for
// made_with_exact_mode).
[[nodiscard]] bool written_back(int fd, const char *directory);

// True when the file of fd has an access ACL beyond its mode bits (entries
// for named users or groups), or when that cannot be told; false on a file
// system without ACLs.
[[nodiscard]] bool has_extended_acl(int fd);

// ---- the private directory of the strip program ------------------------------

// A directory of mode 0700 that the run makes in the target's directory,
// with one file in it that the strip program works on.  The strip program
// and the installer reach the file only through the directory's descriptor
// (names under /proc/PID/fd), never through the target's directory: another
// process may rename the private directory there, or put another in its
// place, and the file is still the one the installer made.  The steps
// below are made, checked and registered with the clean-up in order by
// private_directory.h.
struct private_directory {
  unique_fd handle;        // the directory itself (O_PATH)
  path_buffer name;        // dir/INS@XXXXXX: only for removing it at the end
  path_buffer file_name;   // the file's name inside it (the target's last component)
  path_buffer own_path;    // /proc/self/fd/N/file: the installer's way to the file
  path_buffer others_path; // /proc/PID/fd/N/file: the same for a child
};

// Makes the directory "INS@XXXXXX" beside target (mode 0700) and sets
// name and file_name.  False with errno (ENAMETOOLONG: the names do not fit).
[[nodiscard]] bool make_private_directory(const char *target, private_directory *dir);
// Opens the handle of the directory at name, without following a link, and
// its record *st.  False with errno.
[[nodiscard]] bool open_private_directory(private_directory *dir, struct stat *st);
// True when the directory has no entry but "." and ".." (read through its
// handle); false with ENOTEMPTY when it has another, with errno when it
// was not read.
[[nodiscard]] bool private_directory_is_empty(const private_directory &dir);
// own_path and others_path: through /proc where /proc/PID/fd/N leads to
// the directory of record st (a /proc of another PID namespace would name
// another process), else through name.  False with ENAMETOOLONG.
[[nodiscard]] bool name_private_file(private_directory *dir, const struct stat &st);
// Creates the empty file (mode 0600) in the directory through its handle,
// open for reading and writing; none with errno.
[[nodiscard]] unique_fd create_private_file(const private_directory &dir);

// Opens the file of the private directory again (the strip program may have
// replaced it), without following a link and without blocking; none with
// errno on failure.
[[nodiscard]] unique_fd reopen_private_file(const private_directory &dir);

// Moves the file of the private directory to name, replacing what is
// there, in one rename.  False with errno.
[[nodiscard]] bool move_private_file(const private_directory &dir, const char *name);

// Removes the file of the private directory through its handle; one gone
// already is as good.
void remove_private_file(const private_directory &dir);
// Removes the directory by name: the handle cannot.  rmdir takes only an
// empty directory and never follows a link, so whatever now has the name
// loses nothing but an empty directory under a name this run made.  An
// error leaves an empty directory behind, nothing else.
void remove_private_name(const private_directory &dir);

// ---- the name's durability (-S) ----------------------------------------------

// Flushes the directory that holds name (its entries: a link, a rename) to
// stable storage; named is the record of the file that name was given.
// The directory at name's path is flushed only when it holds that file
// under name: a directory of the path renamed away meanwhile, and another
// put in its place, would make nothing of this run durable.  Otherwise,
// and where the run may write the directory but not read it (it cannot be
// opened to flush it), the whole file system of the file fd_in_it is
// flushed instead; where fd_in_it is -1 (a link, of which the run holds no
// descriptor), that of the directory at the path, or every file system.
// False with errno.
[[nodiscard]] bool flush_directory_of(const char *name, const struct stat &named, int fd_in_it);

// ---- directories by a handle (-d) --------------------------------------------

// A handle of the directory name in the directory at (a handle, or
// AT_FDCWD) that needs no permission on the directory itself.  With
// follow_link false it never leads through a final symbolic link (ENOTDIR
// for one).  None with errno on failure.
[[nodiscard]] unique_fd open_directory_handle(int at, const char *name, bool follow_link);
// Owner and group (-1 leaves one alone) through the handle.  False with errno.
[[nodiscard]] bool set_handle_owner(int handle, uid_t uid, gid_t gid);
// The mode through the handle.  False with errno.
[[nodiscard]] bool set_handle_mode(int handle, mode_t mode);

// ---- a child's descriptors ----------------------------------------------------

// In a child just before it executes a program: every descriptor but the
// three standard ones is closed at the exec, those the caller left open
// included, so the program gets no file of the installer's or the caller's.
void close_descriptors_at_exec();
