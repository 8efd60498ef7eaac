#!/bin/sh
# A manual page for a program installed under another name (make install
# PROGRAM_PREFIX=..., the Debian package): PAGE with its program named NAME
# in the header, in NAME (and so everywhere the page writes a bare .Nm, the
# SYNOPSIS included) and in the commands of EXAMPLES, so that an example
# copied from the installed page runs the installed program.  Everything
# else stays as written: the messages the program prints, and other
# programs' names.
#
# usage: named-page.sh PAGE NAME OUTPUT
set -eu
[ $# = 3 ] || { echo "usage: named-page.sh PAGE NAME OUTPUT" >&2; exit 64; }
page=$1
name=$2
output=$3
# The page's own name: the argument of the first .Nm, in NAME.
old=$(sed -n '/^\.Sh NAME/,/^\.Sh /s/^\.Nm \([^ ]*\)$/\1/p' "$page" | sed -n 1p)
[ -n "$old" ] || { echo "named-page.sh: $page has no .Nm in NAME" >&2; exit 1; }
case $name in
*[!A-Za-z0-9._+-]*) echo "named-page.sh: $name: not a program name" >&2; exit 64 ;;
esac
upper_old=$(printf '%s' "$old" | tr '[:lower:]' '[:upper:]')
upper_name=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')
# A command of EXAMPLES is a line of a literal block that starts with the
# program's name, after a prompt ("$ ") or indentation; "install:" (a line
# the program prints) is not one.
sed -e "s/^\\.Dt $upper_old /.Dt $upper_name /" \
  -e "/^\\.Sh NAME/,/^\\.Sh /s/^\\.Nm $old\$/.Nm $name/" \
  -e "/^\\.Sh EXAMPLES/,/^\\.Sh /s/^\\(\\\$ \\)\\{0,1\\}\\([[:space:]]*\\)$old\\([[:space:]]\\|\$\\)/\\1\\2$name\\3/" \
  "$page" >"$output"
