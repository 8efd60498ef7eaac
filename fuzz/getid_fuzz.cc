// libFuzzer target for the two scanners of another root's account files.
// The input is split at its first pair of NUL bytes into a group
// file and a password file (without one, both files get the whole input);
// both are scanned by name and by id, which drives every field rule.  When
// the first byte is odd, both files begin with a comment line that puts the
// fuzzed lines across the stream's 64 KiB read-ahead boundary.  When it has
// the bit 8 (as 'h' and 'k' have, and no seed of master.passwd), the password
// file is read as a Linux root's seven-field passwd.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "../install/getid.h"

namespace {

// A read stream over the bytes, after an optional comment line of
// prefix_length bytes (none for no bytes at all, which the module treats
// like a file it cannot read).  The stream reads from keep.
FILE *stream_of(const uint8_t *data, size_t size, size_t prefix_length, std::vector<uint8_t> *keep) {
  keep->clear();
  if (prefix_length >= 2) {
    keep->assign(prefix_length, 'x');
    keep->front() = '#';
    keep->back() = '\n';
  }
  keep->insert(keep->end(), data, data + size);
  if (keep->empty()) return nullptr;
  return fmemopen(keep->data(), keep->size(), "r");
}

void walk_group(const struct group *g) {
  if (g == nullptr) return;
  // Touch every text the record hands out, as a caller would.
  volatile size_t total = strlen(g->gr_name) + strlen(g->gr_passwd);
  for (char **m = g->gr_mem; *m != nullptr; m++) total = total + strlen(*m);
}

void walk_password(const struct passwd *pw) {
  if (pw == nullptr) return;
  volatile size_t total =
      strlen(pw->pw_name) + strlen(pw->pw_passwd) + strlen(pw->pw_gecos) + strlen(pw->pw_dir) + strlen(pw->pw_shell);
  (void)total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *split = static_cast<const uint8_t *>(memmem(data, size, "\0\0", 2));
  size_t group_size = split ? static_cast<size_t>(split - data) : size;
  const uint8_t *password_data = split ? split + 2 : data;
  size_t password_size = split ? size - group_size - 2 : size;

  // The read-ahead of the module's streams holds 64 KiB.
  size_t prefix = size > 1 && (data[0] & 1) ? 65536 - data[1] * 8 : 0;
  static std::vector<uint8_t> group_bytes, password_bytes;
  password_layout layout = size > 0 && (data[0] & 8) ? password_layout::seven_fields : password_layout::master;
  getid_use_streams(stream_of(data, group_size, prefix, &group_bytes),
                    stream_of(password_data, password_size, prefix, &password_bytes), layout);
  // The first line's first field is the likeliest name to match something.
  char name[64] = "";
  size_t n = 0;
  while (n < group_size && n < sizeof name - 1 && data[n] != ':' && data[n] != '\n') n++;
  memcpy(name, data, n);
  name[n] = '\0';
  walk_group(getid_getgrnam(name));
  walk_group(getid_getgrgid(0));
  walk_group(getid_getgrgid(4294967295u));
  walk_password(getid_getpwnam(name));
  walk_password(getid_getpwuid(0));
  walk_password(getid_getpwuid(1));
  getid_use_streams(nullptr, nullptr);
  return 0;
}
