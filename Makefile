# Entry points for players and developers; the real work is in scripts/ and CMake.
# make build | run | install | uninstall | package | test | test-asan | fuzz | bench | clean

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
export JOBS
# Extra CMake settings, e.g. CMAKE_ARGS='-DKARVESTA_HOME_PAGE=https://karvesta.com/play'
CMAKE_ARGS ?=
# make install PREFIX=/somewhere (default: the CMake cache's, /opt/karvesta)
PREFIX     ?=
MAKEFLAGS  += --no-print-directory
SUDO       := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: all setup setup-test build build-all run test test-asan fuzz bench install uninstall package clean

all: build

# What building and running need; the test tools come with make test.
setup:
	@scripts/setup.sh build

setup-test:
	@scripts/setup.sh test

# The client alone: no tests are configured or built.
build: setup
	@scripts/build.sh $(BUILD) client $(CMAKE_ARGS)

build-all: setup-test
	@scripts/build.sh $(BUILD) all $(CMAKE_ARGS)

run: build
	@scripts/run.sh $(BUILD)

test: build-all
	@scripts/test.sh $(BUILD)

# The unit tests and the real-engine tests (the engine module and the program run
# sanitized; Qt WebEngine does not), under AddressSanitizer and UndefinedBehaviorSanitizer,
# once, as whoever runs it: `make test` already runs them as a user with the sandbox on.
# Leaks are looked for in the unit tests only: the engine keeps its pointers in
# thread-local storage that LeakSanitizer cannot walk, and its allocations carry our
# callbacks' frames, so no suppression could keep them apart from ours.
test-asan: setup-test
	@mkdir -p $(ASAN_BUILD) && cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKARVESTA_SANITIZE=ON $(CMAKE_ARGS) >$(ASAN_BUILD)/configure.log 2>&1 || { cat $(ASAN_BUILD)/configure.log; exit 1; }
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	@KARVESTA_TEST_USER=none scripts/test.sh $(ASAN_BUILD) -L unit
	@KARVESTA_TEST_USER=none ASAN_OPTIONS=detect_leaks=0 scripts/test.sh $(ASAN_BUILD) -L integration -E '^install_'

fuzz: setup-test
	@fuzz/run.sh 300

bench: build-all
	@bench/run.sh

install: build
	@$(SUDO) scripts/install.sh $(BUILD) $(PREFIX)

uninstall:
	@$(SUDO) scripts/uninstall.sh $(BUILD) $(PREFIX)

package: build
	@scripts/package.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
