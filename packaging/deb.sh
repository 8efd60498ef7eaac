#!/bin/sh
# The Debian package of both programs, built without root from a stage that
# make deb has filled (make install-strip under /usr, with the package's
# program prefix): the pages compressed with gzip -9n, the staged licence
# turned into a machine-readable copyright file, a changelog, the md5sums and
# a control file whose Depends names the package of every shared library the
# programs link (dpkg-shlibdeps).  The package lands in OUTPUT_DIR as
# PACKAGE_VERSION_ARCH.deb.
#
# usage: deb.sh ROOT OUTPUT_DIR
# with DEB_PACKAGE, DEB_PROGRAM_PREFIX, DEB_VERSION, DEB_MAINTAINER and
# DEB_DATE (seconds since the epoch, the date of the changelog and of every
# file) in the environment, and DEB_COMMIT (the commit built) where known.
set -eu
[ $# = 2 ] || { echo "usage: deb.sh ROOT OUTPUT_DIR" >&2; exit 64; }
root=$1
out=$2
: "${DEB_PACKAGE:?}" "${DEB_VERSION:?}" "${DEB_MAINTAINER:?}" "${DEB_DATE:?}"
prefix=${DEB_PROGRAM_PREFIX-}
commit=${DEB_COMMIT-}
doc=$root/usr/share/doc/$DEB_PACKAGE
umask 022

gzip -9n "$root/usr/share/man/man1/${prefix}install.1" "$root/usr/share/man/man8/${prefix}daemon.8"
mkdir -p "$doc" "$root/DEBIAN" "$out/shlibs/debian"

# Debian's place for the licence is the copyright file: the staged LICENSE
# (its copyright line, then the text) goes into it and is not shipped twice.
license=$doc/LICENSE
copyright_line=$(sed -n '1s/^Copyright (c) //p' "$license")
[ -n "$copyright_line" ] || { echo "deb.sh: $license does not start with its copyright line" >&2; exit 1; }
{
  echo 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
  echo "Upstream-Name: $DEB_PACKAGE"
  if [ -n "$commit" ]; then
    echo "Comment: Built from the source tree of install and daemon at commit $commit."
  fi
  echo
  echo 'Files: *'
  echo "Copyright: $copyright_line"
  echo 'License: Expat'
  # The text after the copyright line and its blank line, indented by one
  # blank, an empty line written as " .".
  sed -e '1,2d' -e 's/^$/./' -e 's/^/ /' "$license"
} >"$doc/copyright"
rm "$license"

{
  echo "$DEB_PACKAGE ($DEB_VERSION) unstable; urgency=medium"
  echo
  echo "  * Built by make deb${commit:+, from commit $commit}."
  echo
  echo " -- $DEB_MAINTAINER  $(date -u -R -d "@$DEB_DATE")"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/copyright" "$doc/changelog.gz"

printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$DEB_PACKAGE" "$DEB_PACKAGE" >"$out/shlibs/debian/control"
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
absolute_root=$(cd "$root" && pwd)
depends=$(cd "$out/shlibs" && dpkg-shlibdeps -O -e"$absolute_root/usr/bin/${prefix}install" \
  -e"$absolute_root/usr/sbin/${prefix}daemon" | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "deb.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }
size=$(du -k -s --apparent-size "$root/usr" | cut -f1)
arch=$(dpkg --print-architecture)
cat >"$root/DEBIAN/control" <<CONTROL
Package: $DEB_PACKAGE
Version: $DEB_VERSION
Architecture: $arch
Maintainer: $DEB_MAINTAINER
Installed-Size: $size
Depends: $depends
Section: admin
Priority: optional
Description: install files atomically, and run and supervise daemons
 ${prefix}install copies files into place with owner, group, mode and file
 flags through a temporary file and one rename, keeps an identical target,
 makes backups and links, and records every object in a metadata log with
 digests, so that a build without root can stage a root-owned image.
 .
 ${prefix}daemon runs a command detached from the terminal and supervises
 it: locked pidfiles, output relayed to the system log or a file reopened
 on SIGHUP, SIGTERM forwarded, restarts after a delay.
 .
 The names carry a prefix, so the package installs beside coreutils and
 the daemon package.
CONTROL

SOURCE_DATE_EPOCH=$DEB_DATE dpkg-deb --root-owner-group --build "$root" "$out/${DEB_PACKAGE}_${DEB_VERSION}_$arch.deb"
