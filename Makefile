# Convenience front end: `make demo` sets everything up and runs an example,
# `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/primes

.PHONY: all deps build demo test clean

all: build

deps:
	./tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	cp $(EXAMPLE).pl0 /tmp/quarn-demo.pl0
	cd /tmp && $(CURDIR)/$(BUILD)/bin/quarn quarn-demo -i
	cd /tmp && $(CURDIR)/$(BUILD)/bin/quarn quarn-demo -e

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
