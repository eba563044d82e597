# The front door: each target installs what it is missing (scripts/deps.sh: building and running
# need the least, each other task adds its own), configures and builds first.
JOBS ?= $(shell nproc)
# Where make run keeps Server.ini, POP3/ and the databases: outside the build trees, so that
# make clean leaves them.
RUN_DIR ?= run

.PHONY: all deps build run test package-test asan tsan clang tidy bench fuzz install deb systemd-test clean

all: build

deps:
	@bash scripts/deps.sh

# The server and the tools; the tests too when GoogleTest is there (make test installs it).
build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target planvora-server
	mkdir -p $(RUN_DIR)
	./build/bin/planvora-server --data-dir $(RUN_DIR)

test:
	@bash scripts/deps.sh test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(JOBS) --no-tests=error

# The package's own checks (its files, the unit's exposure, lintian with its hardening tags), with
# the tools they need; under make test alone they are skipped where those tools are missing.
package-test:
	@bash scripts/deps.sh test package-test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	PV_PACKAGE_TOOLS=required ctest --preset default -j $(JOBS) --no-tests=error -R '\.Package\.'

asan:
	@bash scripts/deps.sh test
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) --no-tests=error

tsan:
	@bash scripts/deps.sh test
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) --no-tests=error

# The suite built by clang under the address and undefined-behaviour sanitizers, with its extra
# warnings as errors: unreachable code, shadowed names, and the lock annotations.
clang:
	@bash scripts/deps.sh test clang
	cmake --preset clang-asan
	cmake --build --preset clang-asan -j $(JOBS)
	ctest --preset clang-asan -j $(JOBS) --no-tests=error

# clang-tidy over src/ (.clang-tidy); any finding fails.
tidy:
	@bash scripts/deps.sh tidy
	TIDY_JOBS=$(JOBS) bash scripts/tidy.sh

# Each in a network namespace of its own with only loopback up, as the suite runs.
bench:
	@bash scripts/deps.sh netns
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	@for b in build/bin/*_bench; do [ -x "$$b" ] && scripts/in-netns.sh "$$b"; done

# Only the fuzz targets: the tools and the server are built and tested by the other presets.
FUZZ_TARGETS = reception_fuzz request_fuzz mail_fuzz
fuzz:
	@bash scripts/deps.sh clang
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

# Installs into PREFIX (default /usr/local); DESTDIR stages it elsewhere.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

# The Debian package, in build/packages/.
deb: build
	@bash scripts/deps.sh package
	cd build && cpack -G DEB

# The package installed in a Debian 12 container booted with its own systemd, through every apt
# path (needs root; prints a SKIP line where the container cannot boot).
systemd-test: deb
	bash tests/ops/systemd-test.sh

# The build trees only: make run's $(RUN_DIR) stays.
clean:
	rm -rf build build-debug build-asan build-tsan build-clang build-tidy build-fuzz
