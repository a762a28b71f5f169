# Convenience front end: `make demo` sets everything up and runs an example,
# `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/primes

.PHONY: all deps build demo test sanitize fuzz-smoke clean

all: build

deps:
	./tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The example is compiled in a fresh private folder, interpreted, then built
# into a DOS program and run through the DOS runner.
demo: build
	@dir=$$(mktemp -d) && name=$$(basename $(EXAMPLE)) && \
	cp $(EXAMPLE).pl0 "$$dir/" && cd "$$dir" && \
	echo "== quarn $$name -i" && $(CURDIR)/$(BUILD)/bin/quarn "$$name" -i && \
	echo "== quarn $$name -e" && $(CURDIR)/$(BUILD)/bin/quarn "$$name" -e && \
	echo "== left in $$dir:" && ls "$$dir"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole test suite again under AddressSanitizer and UBSan (clang).
sanitize: deps
	CC=clang CXX=clang++ cmake -S . -B build-asan -DQUARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# A short run of every fuzz target, so that a regression shows.
fuzz-smoke: deps
	./tools/fuzz 7

clean:
	rm -rf $(BUILD) build-asan build-fuzz

# Install into PREFIX (bin, lib/quarn, share/man, share/doc); DESTDIR is
# honoured for staged installs.
PREFIX ?= /usr/local
.PHONY: install deb
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the whole toolchain, written into $(BUILD).
deb: build
	cd $(BUILD) && cpack -G DEB
