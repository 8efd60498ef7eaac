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

# Build and test dependencies (Debian 12 package names).
DEPS = cmake make g++ pkg-config libssl-dev libbsd-dev libgtest-dev libgmock-dev \
       python3 binutils e2fsprogs libarchive-tools logrotate passwd
FUZZ_DEPS = clang libclang-rt-14-dev
# s6 and runit give the line loggers s6-log and svlogd, the relay's peers.
# They come without their recommended packages: runit recommends runit-run
# or runit-init, which would add a supervision service or replace init.
BENCH_DEPS = strace daemon openssl time s6 runit

.PHONY: all deps check fuzz fuzz-deps bench bench-deps clean format format-check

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

deps:
	$(call need_packages,$(DEPS))

fuzz-deps:
	$(call need_packages,$(DEPS) $(FUZZ_DEPS))

bench-deps:
	$(call need_packages,$(DEPS) $(BENCH_DEPS),--no-install-recommends)

fuzz: fuzz-deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
	cmake --build build-fuzz -j $(JOBS)

bench: bench-deps all
	@for b in bench/*.sh; do [ -x "$$b" ] && BIN=$(CURDIR)/$(BUILD)/bin "$$b"; done; true

# One style for the whole tree (.clang-format); format-check changes nothing.
FORMAT_FILES = $(shell git ls-files '*.cc' '*.h' 2>/dev/null)
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build build-sanitize build-fuzz
