// Stand-ins for the operations of the links, strip and account-database
// files until those land: an install that needs one ends here, before it
// has changed anything, naming the option.  (Removed when links.cc,
// strip.cc and getid.cc are added to the build.)
#include <err.h>
#include <sysexits.h>

#include "install.h"

void make_link(const char *, const char *, const file_status *) {
  errx(EX_USAGE, "-l: links are not built yet");
}

// to_name is the temporary file of install_file: removed so nothing stays.
bool strip_file(const char *to_name, int, const char *, digest_string *) {
  unlink(to_name);
  errx(EX_USAGE, "-s: stripping is not built yet");
}

bool use_account_databases(const char *) {
  errx(EX_USAGE, "-N: other account databases are not built yet");
}
