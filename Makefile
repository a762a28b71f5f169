# Convenience front end: `make demo` sets everything up and runs an example,
# `make test` builds and runs every test.
# `make web` builds the playground page, `make serve` serves it.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/primes

.PHONY: all deps build demo test sanitize fuzz-smoke webdeps web serve web-test clean

all: build

deps:
	./tools/install-deps

# The programs and tests in $(BUILD), for `build` and `web-test`.
define native
cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build $(BUILD) -j $(JOBS)
endef

build: deps
	$(native)

# The example is compiled in a fresh private folder, interpreted, then built
# into a DOS program and run through the DOS runner; the folder's contents
# are shown and the folder removed, also when a step fails.
demo: build
	@dir=$$(mktemp -d) && trap 'rm -rf "$$dir"' EXIT && name=$$(basename $(EXAMPLE)) && \
	cp $(EXAMPLE).pl0 "$$dir/" && cd "$$dir" && \
	echo "== quarn $$name -i" && $(CURDIR)/$(BUILD)/bin/quarn "$$name" -i && \
	echo "== quarn $$name -e" && $(CURDIR)/$(BUILD)/bin/quarn "$$name" -e && \
	echo "== left in $$dir (now removed):" && ls "$$dir"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole test suite again under AddressSanitizer and UBSan (clang).
sanitize: deps
	CC=clang CXX=clang++ cmake -S . -B build-asan -DQUARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# A short run of every fuzz target, so that a regression shows.
fuzz-smoke: deps
	./tools/fuzz 7

# The playground page: the stage programs compiled to WebAssembly with
# Debian's emscripten into $(BUILD)/web, static files any web server can
# serve. Emscripten's tools need Debian's acorn, which a node from elsewhere
# does not look for by itself.
WEBBUILD ?= build-web
PORT ?= 8000
EMENV = NODE_PATH=/usr/share/nodejs$${NODE_PATH:+:$$NODE_PATH}
# The page's tools, looked for only: install-deps runs when one is missing,
# as on a fresh machine, and installs everything the web targets need.
webdeps:
	@command -v emcmake >/dev/null && command -v chromium >/dev/null || ./tools/install-deps web

web: webdeps
	$(EMENV) emcmake cmake -S . -B $(WEBBUILD) -DCMAKE_BUILD_TYPE=Release -DQUARN_WEB_DIR=$(CURDIR)/$(BUILD)/web
	$(EMENV) cmake --build $(WEBBUILD) -j $(JOBS) --target page

serve: web
	@echo "The playground: http://127.0.0.1:$(PORT)/"
	python3 -m http.server $(PORT) --bind 127.0.0.1 --directory $(BUILD)/web

# The page in headless Chromium against the command-line programs, and the
# page's WebAssembly translation of the interpreter against its reference
# engine under node; the native build without `deps`, which webdeps has seen to.
web-test: web
	$(native)
	python3 tests/web/browser_test.py --page $(BUILD)/web --bin $(BUILD)/bin
	$(EMENV) cmake --build $(WEBBUILD) -j $(JOBS) --target enginecheck
	tests/web/enginecheck.sh $(WEBBUILD)/bin/enginecheck.js $(BUILD)/bin 20

clean:
	rm -rf $(BUILD) $(DIST) build-asan build-fuzz $(WEBBUILD)

# Installing and packaging build the programs only, in a folder of their
# own without tests or benchmarks, and install only the packages that needs.
# PREFIX is where they go (bin, lib/quarn, share/man, share/doc); DESTDIR is
# honoured for staged installs.
DIST ?= build-dist
PREFIX ?= /usr/local
.PHONY: programs install uninstall deb

# With Debian's usual hardening: checked buffer functions, read-only
# relocations bound at start-up.
HARDENING = -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
	-DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now"
programs:
	cmake -S . -B $(DIST) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TESTS=OFF -DQUARN_BENCH=OFF $(HARDENING)
	cmake --build $(DIST) -j $(JOBS)

install:
	./tools/install-deps --build
	$(MAKE) programs
	cmake --install $(DIST) --prefix $(PREFIX)

# Removes what the last `make install` put there, as listed in its manifest.
uninstall:
	cmake -DMANIFEST=$(DIST)/install_manifest.txt -P cmake/uninstall.cmake

# A Debian package of the toolchain, written into $(DIST).
deb:
	./tools/install-deps --package
	$(MAKE) programs
	cd $(DIST) && cpack -G DEB
