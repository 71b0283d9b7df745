# The two commands of the README. Both do all set-up on a fresh Debian
# machine (packages, configure, build) before they run.
#   make demo   - runs the demo
#   make test   - runs every test
#   make cross ARCH=arm64|armhf - builds for ARM and runs the tests under qemu-user
#   make faults [ONLY=name,name] - the fault-injection suite (tests/faults/README.md)
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The project's own builds: tests and warnings as errors (a plain cmake
# configure, as a device image's recipe runs it, has the second off). The
# benchmarks only when asked (BENCH=ON: make bench and CI ask), so that make
# test needs none of the benchmarks' packages.
BENCH ?= OFF
DEV_FLAGS = -DBUILD_TESTING=ON -DDLK_BUILD_BENCH=$(BENCH) -DDLK_WERROR=ON

.PHONY: all setup configure build test demo bench install uninstall package clean format check-style cross faults

all: build

# Each task installs only its own packages (scripts/setup GROUP); make setup
# installs every group but the cross toolchains.
SETUP ?= test

setup:
	bash scripts/setup

configure:
	bash scripts/setup $(SETUP)
	cmake -S . -B $(BUILD) -G Ninja $(DEV_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo needs neither the tests' nor the benchmarks' packages: a build of
# its own (DEMO_BUILD) with both off, of only the programs scripts/demo runs
# (DEMO_TARGETS).
DEMO_BUILD ?= build-demo
DEMO_TARGETS = dlkctl dlk-example-controller dlk-example-alarm dlk-example-player
demo:
	bash scripts/setup demo
	cmake -S . -B $(DEMO_BUILD) -G Ninja -DBUILD_TESTING=OFF -DDLK_BUILD_BENCH=OFF -DDLK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo $(DEMO_BUILD)

bench:
	$(MAKE) build SETUP=bench BENCH=ON
	bash scripts/bench $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The fault-injection suite against $(BUILD): every scenario, or those named
# in ONLY (comma-separated). Scenarios listed in tests/faults/expected-to-fail
# are reported without failing the run.
ONLY ?=
faults: build
	/usr/bin/python3 tests/faults/run.py --build $(BUILD) --only "$(ONLY)"

# A cross build in build-ARCH (its own set-up: toolchain, qemu, sysroot).
ARCH ?= arm64
cross:
	JOBS=$(JOBS) bash scripts/cross $(ARCH)

# Removes what the last make install put (the build's install_manifest.txt).
uninstall:
	cmake --build $(BUILD) --target uninstall

# Debian packages (libdlk1, libdlk-dev, dlk-tools, dlk-bus-policy and the
# debug symbols) in a build of their own, checked with lintian; with
# ARCH=arm64|armhf on the command line, the target's packages.
package:
	JOBS=$(JOBS) bash scripts/package $(if $(filter command line environment,$(origin ARCH)),$(ARCH))

format:
	git ls-files '*.c' '*.h' '*.cpp' '*.hpp' '*.cc' | xargs clang-format -i

# Fails on an unformatted source file or a shellcheck finding (CI runs it first).
check-style:
	bash scripts/check-style

clean:
	rm -rf $(BUILD)
