# The front door: each target installs what is missing, configures and builds first.
JOBS ?= $(shell nproc)

.PHONY: all deps build run test asan tsan clang tidy bench fuzz install deb systemd-test clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: build
	./build/bin/planvora-server

test: build
	ctest --preset default -j $(JOBS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The suite built by clang under the address and undefined-behaviour sanitizers, with its extra
# warnings as errors: unreachable code, shadowed names, and the lock annotations.
clang: deps
	cmake --preset clang-asan
	cmake --build --preset clang-asan -j $(JOBS)
	ctest --preset clang-asan -j $(JOBS)

# clang-tidy over src/ (.clang-tidy); any finding fails.
tidy: deps
	TIDY_JOBS=$(JOBS) bash scripts/tidy.sh

# Each in a network namespace of its own with only loopback up, as the suite runs.
bench: build
	@for b in build/bin/*_bench; do [ -x "$$b" ] && scripts/in-netns.sh "$$b"; done

# Only the fuzz targets: the tools and the server are built and tested by the other presets.
FUZZ_TARGETS = reception_fuzz request_fuzz mail_fuzz
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

# Installs into PREFIX (default /usr/local); DESTDIR stages it elsewhere.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

# The Debian package, in build/packages/.
deb: build
	cd build && cpack -G DEB

# The package installed in a Debian 12 container booted with its own systemd, through every apt
# path (needs root; prints a SKIP line where the container cannot boot).
systemd-test: deb
	bash tests/ops/systemd-test.sh

clean:
	rm -rf build build-debug build-asan build-tsan build-clang build-tidy build-fuzz
