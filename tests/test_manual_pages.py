"""The manual pages: clean for mandoc, and listing exactly the options that
each program's usage text lists, in the same order and with the same
argument names, so that a new option cannot ship without its entry; the
rendered synopsis reads as the usage text, and every text the pages quote
(messages above all) renders as written."""

import os
import re
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]


def usage_text(program):
    """The usage text that the program prints, and its exit status."""
    binary, argv = {
        "install": (os.environ["INSTALL_BIN"], []),
        "daemon": (os.environ["DAEMON_BIN"], ["-h"]),
    }[program]
    run = subprocess.run([binary] + argv, capture_output=True, text=True, timeout=30)
    return run.stderr, run.returncode


def usage_synopsis(text):
    """(letter, argument or None) pairs of the bracketed synopsis, in order of
    first appearance: "[-bC]" gives b and C, "[-f flags]" f with flags, and a
    bare "-dU" d and U."""
    found = []
    for group, arg in re.findall(r"\[?-([A-Za-z]+)(?: ([a-z_]+)\])?", text.split("\n  -")[0]):
        letters = list(group) if not arg else [group]
        for letter in letters:
            if letter not in [f[0] for f in found]:
                found.append((letter, arg or None))
    return found


def usage_summary(text):
    """(letter, long name, argument or None) rows of the option summary that
    follows the daemon's synopsis: "  --output-file  -o <file>  ..."."""
    return [(short, long, arg or None)
            for long, short, arg in re.findall(r"^  --([a-z-]+) +-(\w)(?: <(\w+)>)?", text, re.M)]


def usage_extensions(text):
    """(long name, argument or None) rows of the long options without a
    letter that follow the daemon's summary: "  --stop-timeout=<N>  ..."."""
    return [(long, arg or None)
            for long, arg in re.findall(r"^  --([a-z-]+)(?:=<(\w+)>)? {2,}(?!-\w)\S", text, re.M)]


def first_list_items(section, prefix):
    """The lines of the first list of a section (nested lists skipped) that
    start with prefix."""
    items, depth = [], 0
    for line in section:
        if line.startswith(".Bl"):
            depth += 1
        elif line.startswith(".El"):
            depth -= 1
            if depth == 0:
                break
        elif depth == 1 and line.startswith(prefix):
            items.append(line)
    return items


def page_extensions(section):
    """(long name, argument or None) of every item of the first list of
    EXTENSIONS: ".It Fl \\-stop-timeout Ns = Ns Ar N"."""
    items = []
    for line in first_list_items(section, ".It "):
        m = re.match(r"\.It Fl \\-([a-z-]+)(?: Ns = Ns Ar (\w+))?$", line)
        if not m:
            raise AssertionError(f"extension item not understood: {line}")
        items.append(m.groups())
    return items


def page_sections(path):
    sections, name = {}, None
    with open(path, encoding="utf-8") as page:
        for line in page:
            if line.startswith(".Sh "):
                name = line[4:].strip()
                sections[name] = []
            elif name:
                sections[name].append(line.rstrip("\n"))
    return sections


def page_options(description):
    """(letter, long name or None, argument or None) of every item of the
    first list of DESCRIPTION: ".It Fl o Ar file , Fl \\-output-file Ar file"."""
    items = []
    for line in first_list_items(description, ".It Fl "):
        m = re.match(r"\.It Fl (\w)(?: Ar (\w+))?(?: , Fl \\-([a-z-]+)(?: Ar (\w+))?)?$", line)
        if not m:
            raise AssertionError(f"option item not understood: {line}")
        letter, arg, long, long_arg = m.groups()
        if long and long_arg != arg:
            raise AssertionError(f"short and long argument differ: {line}")
        items.append((letter, long, arg))
    return items


def page_synopsis(synopsis):
    """(letter, argument or None) of the page's SYNOPSIS, in order of first
    appearance."""
    found = []
    for line in synopsis:
        m = re.match(r"\.(?:Op )?Fl (\w+)(?: Ar (\w+))?$", line)
        if not m:
            continue
        group, arg = m.groups()
        for letter in (list(group) if not arg else [group]):
            if letter not in [f[0] for f in found]:
                found.append((letter, arg))
    return found


def rendered(path):
    """The page as mandoc prints it for a terminal, on one line: overstrikes
    removed and every run of white space one blank."""
    run = subprocess.run(["mandoc", "-Tascii", "-O", "width=1000", path], capture_output=True, text=True, timeout=30,
                         check=True)
    return " ".join(re.sub(r".\x08", "", run.stdout).split())


def roff_words(line):
    """The macro and the arguments of a macro line, a quoted argument as one."""
    return [quoted if quoted else word for quoted, word in re.findall(r'"((?:[^"]|"")*)"|(\S+)', line[1:])]


# Macros that the pages call inside a quoted text on purpose (a placeholder
# in the argument's font, a joined delimiter); a text with one of them is not
# compared word for word.
MARKUP = {"Ar", "Ns", "Pa", "Fl", "Cm", "Ev", "Va", "Dv", "Sy", "Em", "Li", "Ic", "Xr", "Sq", "Dq", "Pq", "Qq"}
DELIMITERS = {".", ",", ";", ":", "?", "!", "(", ")", "[", "]", "|"}


def quoted_texts(path):
    """(line number, text) of every plain text that the page quotes with Ql
    (a message, a command, a line of a file), as it should read."""
    found = []
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            if not line.startswith("."):
                continue
            texts = []
            for arg in roff_words(line.rstrip("\n")):
                if arg == "Ql":
                    texts.append([])
                elif texts:
                    texts[-1].append(arg)
            for words in texts:
                while words and words[-1] in DELIMITERS:
                    words.pop()
                if words and not MARKUP & set(words):
                    text = " ".join(words).replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
                    found.append((number, text))
    return found


PAGES = [
    ("install", "install/install.1"),
    ("daemon", "usr.sbin/daemon/daemon.8"),
]


class ManualPages(unittest.TestCase):
    def test_mandoc_finds_nothing_above_style(self):
        for program, page in PAGES:
            with self.subTest(page=page):
                run = subprocess.run(["mandoc", "-Tlint", "-Wwarning", os.path.join(SOURCE_DIR, page)],
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(run.stdout + run.stderr, "")
                self.assertEqual(run.returncode, 0)

    def test_quoted_texts_render_as_written(self):
        """A word of a quoted message that mandoc reads as a macro (the No
        of "No such file or directory") vanishes from the rendered page."""
        for program, page in PAGES:
            path = os.path.join(SOURCE_DIR, page)
            text = rendered(path)
            texts = quoted_texts(path)
            self.assertTrue(texts)
            for number, quoted in texts:
                with self.subTest(page=page, line=number):
                    self.assertTrue(f"`{quoted}'" in text, f"not rendered as written: {quoted}")

    def test_quoted_warning_is_the_programs(self):
        """The page quotes the warning for a metadata log that cannot be
        opened as the program prints it."""
        with tempfile.TemporaryDirectory() as top:
            with open(os.path.join(top, "f"), "w") as f:
                f.write("x\n")
            run = subprocess.run([os.environ["INSTALL_BIN"], "-M", "nodir/METALOG", "f", "g"], cwd=top,
                                 capture_output=True, text=True, timeout=30, env=dict(os.environ, LC_ALL="C"))
        self.assertEqual(run.returncode, 0, run.stderr)
        message = run.stderr.rstrip("\n")
        self.assertEqual(message.count("\n"), 0, message)
        self.assertIn(f"`{message}'", rendered(os.path.join(SOURCE_DIR, "install/install.1")))

    def test_required_sections(self):
        for program, page in PAGES:
            with self.subTest(page=page):
                sections = page_sections(os.path.join(SOURCE_DIR, page))
                for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXIT STATUS",
                             "EXAMPLES", "CAVEATS"):
                    self.assertIn(name, sections)

    def test_synopsis_matches_usage(self):
        for program, page in PAGES:
            with self.subTest(page=page):
                text, _ = usage_text(program)
                synopsis = page_sections(os.path.join(SOURCE_DIR, page))["SYNOPSIS"]
                usage = usage_synopsis(text)
                self.assertTrue(usage, text)
                # The daemon's -h is in its summary, not its synopsis lines.
                listed = [opt for opt in page_synopsis(synopsis) if (program, opt[0]) != ("daemon", "h")]
                self.assertEqual(listed, usage)

    def test_synopsis_reads_as_the_usage_text(self):
        """The rendered SYNOPSIS is the usage text word for word (the
        daemon's page brackets the optional arguments and gives -h a line of
        its own)."""
        for program, page in PAGES:
            with self.subTest(page=page):
                text, _ = usage_text(program)
                usage = " ".join(text.split("\n  -")[0].removeprefix("usage: ").split())
                if program == "daemon":
                    usage = usage.replace(" command arguments ...", " command [arguments ...]") + " daemon -h"
                synopsis = re.search(r" SYNOPSIS (.*?) DESCRIPTION ", rendered(os.path.join(SOURCE_DIR, page)))
                self.assertEqual(synopsis.group(1), usage)

    def test_description_lists_every_option_in_usage_order(self):
        for program, page in PAGES:
            with self.subTest(page=page):
                text, _ = usage_text(program)
                if program == "daemon":
                    expected = usage_summary(text)
                    self.assertEqual(len(expected) + len(usage_extensions(text)), text.count("\n  --"),
                                     "summary rows not all understood")
                else:
                    expected = [(letter, None, arg) for letter, arg in usage_synopsis(text)]
                sections = page_sections(os.path.join(SOURCE_DIR, page))
                self.assertEqual(page_options(sections["DESCRIPTION"]), expected)

    def test_extensions_list_every_long_option_without_a_letter_in_usage_order(self):
        text, _ = usage_text("daemon")
        sections = page_sections(os.path.join(SOURCE_DIR, "usr.sbin/daemon/daemon.8"))
        self.assertIn("EXTENSIONS", sections)
        self.assertEqual(page_extensions(sections["EXTENSIONS"]), usage_extensions(text))
        self.assertTrue(usage_extensions(text))


if __name__ == "__main__":
    unittest.main()
