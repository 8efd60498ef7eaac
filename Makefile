# The README's commands: make, make check [SANITIZE=1], make fuzz, make bench.
# `make` installs the Debian packages the build and the tests need when they
# are missing (as root), configures with CMake and builds; the programs land
# in build/bin.  SANITIZE=1 builds with ASan and UBSan in build-sanitize.

SANITIZE ?=
ifeq ($(SANITIZE),1)
BUILD ?= build-sanitize
CMAKE_FLAGS += -DSANITIZE=ON
else
BUILD ?= build
endif
JOBS ?= $(shell nproc)
# Warnings are errors in CI (CI=true) or with WERROR=1; a developer's build
# only warns.  Passed on every configure, so the choice never sticks in the cache.
ifeq ($(CI),true)
WERROR ?= 1
endif
ifeq ($(WERROR),1)
CMAKE_FLAGS += -DWERROR=ON
else
CMAKE_FLAGS += -DWERROR=OFF
endif

# Build and test dependencies (Debian 12 package names); dpkg-dev gives make
# deb and its test dpkg-shlibdeps, procps the README's examples pkill;
# btrfs-progs, exfatprogs and exfat-fuse make and mount the images of the
# file systems without the usual link counts, modes or hard links (exFAT
# through FUSE where the kernel has no driver); fuse3 and libfuse3-dev build
# and mount the installer's test file system that fails at close, acl gives
# setfacl for the targets that others could write through an ACL entry.
DEPS = cmake make g++ pkg-config libssl-dev libbsd-dev libgtest-dev libgmock-dev \
       python3 binutils e2fsprogs libarchive-tools strace logrotate passwd mandoc man-db dpkg-dev procps \
       btrfs-progs exfatprogs exfat-fuse fuse3 libfuse3-dev acl
FUZZ_DEPS = clang libclang-rt-14-dev
# s6 and runit give the line loggers s6-log and svlogd, the relay's peers.
# They come without their recommended packages: runit recommends runit-run
# or runit-init, which would add a supervision service or replace init.
BENCH_DEPS = strace daemon openssl time toybox s6 runit
FORMAT_DEPS = clang-format

.PHONY: all deps check fuzz fuzz-deps fuzz-smoke bench bench-deps clean format format-deps format-check install install-strip uninstall deb deb-deps

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

check: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Installs what is missing among $(1) when root (with apt-get options $(2));
# otherwise names it and stops.
define need_packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(2) $$missing >/dev/null 2>&1 || \
	    { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(2) $$missing; } || exit 1; \
	  else \
	    echo "missing Debian packages:$$missing"; \
	    echo "install them (apt-get install$$missing) or run make as root"; exit 1; \
	  fi; \
	fi
endef

# The metadata-log tests read the log back with an mtree reader too; Debian
# ships it as the one package whose name starts with "mtree-".
find_mtree_package = apt-cache search --names-only '^mtree-' 2>/dev/null | awk '{print $$1; exit}'

deps:
	$(call need_packages,$(DEPS))
	@command -v mtree >/dev/null 2>&1 || { \
	  if [ "$$(id -u)" != 0 ]; then echo "missing: an mtree reader (apt-cache search --names-only '^mtree-')"; exit 1; fi; \
	  pkg=$$($(find_mtree_package)); \
	  [ -n "$$pkg" ] || { apt-get update -q >/dev/null; pkg=$$($(find_mtree_package)); }; \
	  [ -n "$$pkg" ] || { echo "no mtree reader among Debian's packages" >&2; exit 1; }; \
	  echo "installing: $$pkg"; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$pkg >/dev/null || exit 1; \
	}

fuzz-deps:
	$(call need_packages,$(DEPS) $(FUZZ_DEPS))

bench-deps:
	$(call need_packages,$(DEPS) $(BENCH_DEPS),--no-install-recommends)

format-deps:
	$(call need_packages,$(FORMAT_DEPS))

# A short run of every fuzz target from its corpus fuzz/corpus/NAME (for
# build-fuzz/bin/NAME_fuzz), FUZZ_SECONDS each.  What the fuzzer finds goes
# into a scratch copy: the tracked corpus is only read.  A crash ends the
# target with the input saved as FUZZ_ARTIFACTS/crash-*.
FUZZ_SECONDS ?= 60
FUZZ_ARTIFACTS ?= build-fuzz/artifacts
fuzz-smoke: fuzz
	@mkdir -p $(FUZZ_ARTIFACTS); \
	for f in build-fuzz/bin/*_fuzz; do \
	  name=$$(basename $$f _fuzz); \
	  [ -d fuzz/corpus/$$name ] || { echo "no corpus fuzz/corpus/$$name for $$f" >&2; exit 1; }; \
	  scratch=$$(mktemp -d); \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_ARTIFACTS)/ $$scratch fuzz/corpus/$$name >$(FUZZ_ARTIFACTS)/$$name.log 2>&1; \
	  status=$$?; rm -rf $$scratch; \
	  tail -n 12 $(FUZZ_ARTIFACTS)/$$name.log; \
	  [ $$status = 0 ] || { echo "$${name}_fuzz failed (status $$status): $(FUZZ_ARTIFACTS)/$$name.log" >&2; exit 1; }; \
	done

fuzz: fuzz-deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON $(filter -DWERROR=%,$(CMAKE_FLAGS)) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
	cmake --build build-fuzz -j $(JOBS)

# Every benchmark runs; the target fails when one of them failed.
bench: bench-deps all
	@failed=""; for b in bench/*.sh; do \
	  BIN=$(CURDIR)/$(BUILD)/bin "$$b" || failed="$$failed $$b"; \
	done; \
	if [ -n "$$failed" ]; then echo "benchmarks failed:$$failed" >&2; exit 1; fi

# make install [PREFIX=/usr/local] [DESTDIR=] [PROGRAM_PREFIX=] [METALOG=path]
# installs both programs and their manual pages with the freshly built
# install.  With METALOG every object is recorded in that metadata log
# (paths relative to DESTDIR, owned by root, nothing chowned on disk), so an
# unprivileged stage becomes a package archive with bsdtar -cf pkg.tar @METALOG.
# make install-strip does the same with the programs stripped (install -s).
# The licence goes with them, as share/doc/PACKAGE/LICENSE.
# make uninstall removes the five files and the licence's directory, and in
# a stage (DESTDIR) also the directories that are left empty; the system's
# own directories stay.
PACKAGE ?= sysutils
PREFIX ?= /usr/local
DESTDIR ?=
PROGRAM_PREFIX ?=
METALOG ?=
INSTALL_STRIP_FLAG ?=
BINDIR = $(DESTDIR)$(PREFIX)/bin
SBINDIR = $(DESTDIR)$(PREFIX)/sbin
MAN1DIR = $(DESTDIR)$(PREFIX)/share/man/man1
MAN8DIR = $(DESTDIR)$(PREFIX)/share/man/man8
DOCDIR = $(DESTDIR)$(PREFIX)/share/doc/$(PACKAGE)
INSTALLED = $(BINDIR)/$(PROGRAM_PREFIX)install $(SBINDIR)/$(PROGRAM_PREFIX)daemon \
            $(MAN1DIR)/$(PROGRAM_PREFIX)install.1 $(MAN8DIR)/$(PROGRAM_PREFIX)daemon.8 $(DOCDIR)/LICENSE
INSTALL_CMD = $(abspath $(BUILD))/bin/install \
  $(if $(METALOG),-U -o root -g root -M '$(METALOG)' $(if $(DESTDIR),-D '$(DESTDIR)'))
# install -d logs only the last directory of a path, so for the log every
# level is named: /usr/local gives /usr and /usr/local.
ancestors = $(if $(filter-out /,$(1)),$(call ancestors,$(patsubst %/,%,$(dir $(1)))) $(1))
LOGGED_DIRS = $(if $(METALOG),$(foreach d,$(call ancestors,$(PREFIX)) $(PREFIX)/share $(PREFIX)/share/man $(PREFIX)/share/doc,'$(DESTDIR)$(d)'))

# The steps run in one shell, each shown before it runs.  A step that fails
# fails make install; with a metadata log so does a warning of install's (a
# log that cannot be opened or written, say), since the log would then miss
# what the stage holds.  The stage and the log's directory are made first,
# so that the first step can already write its lines.
# DONTSTRIP's notice is no such warning: the log records the unstripped file.
DONTSTRIP_NOTICE = install: DONTSTRIP set - will not strip installed binaries
install_step = step() { \
	  printf '%s\n' "$$*"; \
	  out=$$("$$@" 2>&1) || { printf '%s\n' "$$out" >&2; exit 1; }; \
	  [ -z "$$out" ] || printf '%s\n' "$$out" >&2; \
	  [ -z '$(METALOG)' ] || [ -z "$$(printf '%s\n' "$$out" | grep -v -x -e '' -e '$(DONTSTRIP_NOTICE)')" ] || \
	    { echo "make: the metadata log $(METALOG) lacks what install warned about" >&2; exit 1; }; \
	}

# Under a PROGRAM_PREFIX the pages name the installed program
# (packaging/named-page.sh): they are made in a scratch directory first.
page_source = $(if $(PROGRAM_PREFIX),"$$pages/$(PROGRAM_PREFIX)$(notdir $(1))",$(1))

# Installs what make built; from a tree without programs it builds them first.
install: $(BUILD)/bin/install $(BUILD)/bin/daemon
	@$(install_step); \
	$(if $(PROGRAM_PREFIX),pages=$$(mktemp -d) || exit 1; trap 'rm -rf "$$pages"' EXIT; \
	  step $(SHELL) packaging/named-page.sh install/install.1 '$(PROGRAM_PREFIX)install' $(call page_source,install.1); \
	  step $(SHELL) packaging/named-page.sh usr.sbin/daemon/daemon.8 '$(PROGRAM_PREFIX)daemon' $(call page_source,daemon.8);) \
	$(if $(DESTDIR),step mkdir -p '$(DESTDIR)';) \
	$(if $(METALOG),step mkdir -p '$(patsubst %/,%,$(dir $(METALOG)))';) \
	step $(INSTALL_CMD) -d -m 0755 $(LOGGED_DIRS) '$(BINDIR)' '$(SBINDIR)' '$(MAN1DIR)' '$(MAN8DIR)' '$(DOCDIR)'; \
	step $(INSTALL_CMD) $(INSTALL_STRIP_FLAG) -m 0755 $(BUILD)/bin/install '$(BINDIR)/$(PROGRAM_PREFIX)install'; \
	step $(INSTALL_CMD) $(INSTALL_STRIP_FLAG) -m 0755 $(BUILD)/bin/daemon '$(SBINDIR)/$(PROGRAM_PREFIX)daemon'; \
	step $(INSTALL_CMD) -m 0644 $(call page_source,install/install.1) '$(MAN1DIR)/$(PROGRAM_PREFIX)install.1'; \
	step $(INSTALL_CMD) -m 0644 $(call page_source,usr.sbin/daemon/daemon.8) '$(MAN8DIR)/$(PROGRAM_PREFIX)daemon.8'; \
	step $(INSTALL_CMD) -m 0644 LICENSE '$(DOCDIR)/LICENSE'

install-strip:
	$(MAKE) --no-print-directory install INSTALL_STRIP_FLAG=-s

$(BUILD)/bin/install $(BUILD)/bin/daemon:
	$(MAKE) all

# make deb builds a Debian package of both programs without root: a staged
# make install-strip under /usr with prefixed names (Debian's coreutils ships
# /usr/bin/install and its daemon package, a different program, /usr/bin/daemon,
# so the package shares no file with either), which packaging/deb.sh turns
# into the package (see there).  The package lands in DEB_DIR, in place of
# the ones made before; it holds the programs that make built.
DEB_PACKAGE ?= $(PACKAGE)
DEB_PROGRAM_PREFIX ?= sysutils-
DEB_DIR ?= $(BUILD)/deb
# The version and the dates come from the last commit, so that one commit
# gives one package; a tree without git history is version 0.
DEB_VERSION ?= $(or $(shell TZ=UTC git log -1 --format=0~%cd.g%h --date=format-local:%Y%m%d%H%M%S 2>/dev/null),0)
DEB_MAINTAINER ?= $(or $(shell git log -1 --format='%an <%ae>' 2>/dev/null),$(DEB_PACKAGE) builder <root@localhost>)
DEB_DATE = $(or $(shell git log -1 --format=%ct 2>/dev/null),$(shell date +%s))
DEB_COMMIT = $(shell git log -1 --format=%H 2>/dev/null)
DEB_ROOT = $(DEB_DIR)/root
DEB_DEPS = dpkg-dev binutils

deb-deps:
	$(call need_packages,$(DEB_DEPS))

deb: deb-deps $(BUILD)/bin/install $(BUILD)/bin/daemon
	rm -rf '$(DEB_ROOT)' '$(DEB_DIR)/shlibs' '$(DEB_DIR)'/$(DEB_PACKAGE)_*.deb
	umask 022 && $(MAKE) --no-print-directory install-strip DESTDIR='$(abspath $(DEB_ROOT))' PREFIX=/usr \
	  PROGRAM_PREFIX='$(DEB_PROGRAM_PREFIX)' PACKAGE='$(DEB_PACKAGE)' METALOG=
	DEB_PACKAGE='$(DEB_PACKAGE)' DEB_PROGRAM_PREFIX='$(DEB_PROGRAM_PREFIX)' DEB_VERSION='$(DEB_VERSION)' \
	  DEB_MAINTAINER='$(DEB_MAINTAINER)' DEB_DATE='$(DEB_DATE)' DEB_COMMIT='$(DEB_COMMIT)' \
	  $(SHELL) packaging/deb.sh '$(DEB_ROOT)' '$(DEB_DIR)'

uninstall:
	rm -f $(foreach f,$(INSTALLED),'$(f)')
	@if [ -n '$(DESTDIR)' ]; then \
	  for d in '$(DOCDIR)' '$(BINDIR)' '$(SBINDIR)' '$(MAN1DIR)' '$(MAN8DIR)'; do \
	    while [ "$${d%/}" != '$(patsubst %/,%,$(DESTDIR))' ] && rmdir "$$d" 2>/dev/null; do d=$$(dirname "$$d"); done; \
	  done; \
	else \
	  rmdir '$(DOCDIR)' 2>/dev/null || true; \
	fi

# One style for the whole tree (.clang-format); format-check changes nothing.
FORMAT_FILES = $(shell git ls-files '*.c' '*.cc' '*.h' 2>/dev/null)
format: format-deps
	clang-format -i $(FORMAT_FILES)

format-check: format-deps
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build build-sanitize build-fuzz
