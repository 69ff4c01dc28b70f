# Entry points for players and developers; the real work is in scripts/ and CMake.
# make build | run | test | test-asan | fuzz | bench | install | package | clean

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# Extra CMake settings, e.g. CMAKE_ARGS='-DKARVESTA_HOME_PAGE=https://karvesta.com/play'
CMAKE_ARGS ?=
# make install PREFIX=/somewhere (default: the CMake cache's, /opt/karvesta)
PREFIX     ?=
MAKEFLAGS  += --no-print-directory
SUDO       := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: all setup build run test test-asan fuzz bench install package clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@mkdir -p $(BUILD) && cmake -S . -B $(BUILD) $(CMAKE_ARGS) >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run.sh $(BUILD)

test: build
	@scripts/test.sh $(BUILD)

# The unit tests, under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	@mkdir -p $(ASAN_BUILD) && cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKARVESTA_SANITIZE=ON $(CMAKE_ARGS) >$(ASAN_BUILD)/configure.log 2>&1 || { cat $(ASAN_BUILD)/configure.log; exit 1; }
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	@scripts/test.sh $(ASAN_BUILD) -L unit

fuzz: setup
	@test -x fuzz/run.sh || { echo "fuzz/run.sh does not exist yet" >&2; exit 1; }
	@fuzz/run.sh 300

bench: build
	@test -x bench/run.sh || { echo "bench/run.sh does not exist yet" >&2; exit 1; }
	@bench/run.sh

install: build
	@$(SUDO) cmake --install $(BUILD) --strip $(if $(PREFIX),--prefix $(PREFIX))

package: build
	@cd $(BUILD) && cpack -G DEB
	@ls -1 $(BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
