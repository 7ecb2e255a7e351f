# Kestrix: `make check` builds everything and runs every test; `make run`
# builds and starts the system. Both install what they need first.

JOBS    ?= $(shell nproc)
CMAKE   := cmake -G Ninja -DCMAKE_INSTALL_PREFIX=/
DEPS    := build/.deps
# A test passes on its first run or fails: no retries.
CTEST   := ctest --output-on-failure -j$(JOBS) --timeout 300

.PHONY: all host asan mips fuzzers test-host test-asan test-mips test-fuzz check fuzz install run bench deps clean

all: host

$(DEPS): scripts/deps.sh
	bash scripts/deps.sh
	@mkdir -p build && touch $@

deps:
	bash scripts/deps.sh && mkdir -p build && touch $(DEPS)

build/host/build.ninja: $(DEPS)
	$(CMAKE) -S . -B build/host -DCMAKE_BUILD_TYPE=Release -DKX_PUBLISH=$(CURDIR)/build/kestrix

build/asan/build.ninja: $(DEPS)
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=ON

# The harnesses of tests/fuzz, built with clang, libFuzzer and the sanitizers.
build/fuzz/build.ninja: $(DEPS)
	CC=clang-14 CXX=clang++-14 $(CMAKE) -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_FUZZ=ON -DKX_TESTS=OFF

build/mips/build.ninja: $(DEPS)
	$(CMAKE) -S . -B build/mips -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mips-toolchain.cmake

host: build/host/build.ninja
	cmake --build build/host -j$(JOBS)

asan: build/asan/build.ninja
	cmake --build build/asan -j$(JOBS)

mips: build/mips/build.ninja
	cmake --build build/mips -j$(JOBS)
	@file -L build/mips/kestrix | grep -q 'ELF 32-bit MSB.*MIPS' || \
	  { echo "build/mips/kestrix is not a 32-bit big-endian MIPS executable"; exit 1; }

fuzzers: build/fuzz/build.ninja
	cmake --build build/fuzz -j$(JOBS) --target kx_fuzzers

test-host: host
	cd build/host && $(CTEST)

test-asan: asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-mips: mips
	cd build/mips && QEMU_LD_PREFIX=/usr/mips-linux-gnu $(CTEST)

# Every harness for a bounded time, about a minute for all of them.
test-fuzz: fuzzers
	FUZZ_JOBS=$(JOBS) bash tests/fuzz/run.sh check build/fuzz

check: test-host test-asan test-mips test-fuzz

# As long as asked: FUZZ_SECONDS per harness (or FUZZ_RUNS executions),
# FUZZ="name ..." for some of them, FUZZ_FORK=N workers for each.
fuzz: fuzzers
	FUZZ_JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_RUNS=$(FUZZ_RUNS) FUZZ="$(FUZZ)" FUZZ_FORK=$(FUZZ_FORK) \
	  bash tests/fuzz/run.sh long build/fuzz

install: host
	DESTDIR=$(DESTDIR) cmake --install build/host

# ARCH=mips boots the MIPS build through qemu; the machine itself is the
# host build's kxboot.
ARCH ?= host
run: host $(filter mips,$(ARCH))
	bash scripts/run.sh $(CURDIR)/build/$(ARCH) $(CURDIR)/build/root

bench: host mips
	@for b in bench/*.sh; do echo "== $$b"; bash $$b || exit 1; done

clean:
	rm -rf build/host build/asan build/mips build/fuzz build/kestrix build/root
