# Entry points: `make run` starts vilmep in PROJECT (default: the current folder), `make install`
# installs it under PREFIX (default /usr/local), `make test` builds and runs the whole test suite
# under AddressSanitizer and UBSan, `make bench` runs the benchmarks. Each target first runs the
# set-up script, which installs what is missing.
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
PROJECT ?= $(CURDIR)
JOBS ?= $(shell nproc)
# Many tests wait on the programs, servers and terminals they drive: twice as many run at once as
# there are compile jobs.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

# ccache: share hits between checkouts of the same sources in different folders.
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := true
# Headers are still checked for changes made while a file compiles: a checkout or merge during a
# build must never store an object made from the old header under the new one's name.
export CCACHE_SLOPPINESS := pch_defines,time_macros
export CCACHE_MAXSIZE ?= 8G
# A miss takes the compiler's own dependency list instead of a second run of the preprocessor.
export CCACHE_DEPEND := true

RELEASE := $(ROOT)/build/release
TEST := $(ROOT)/build/test

.PHONY: setup setup-tests build release run install test test-build bench demo format clean

setup:
	@bash $(ROOT)/scripts/setup.sh

setup-tests:
	@bash $(ROOT)/scripts/setup.sh --tests

$(RELEASE)/build.ninja:
	cmake -S $(ROOT) -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVILMEP_TESTS=OFF $(CMAKE_FLAGS)

# The tests are compiled by clang: its precompiled header holds the templates the headers
# instantiate, which GCC instantiates again in every file, and the test files compile in half the
# time. The code under test is optimised as for debugging (-Og): its checks are the same as at -O1.
# The benchmark programs are built here too, and CTest runs each once (bench/README.md).
TEST_CC ?= clang-16
TEST_CXX ?= clang++-16
$(TEST)/build.ninja:
	cmake -S $(ROOT) -B $(TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVILMEP_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) \
	  -DVILMEP_BENCH=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" $(CMAKE_FLAGS)

release: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target vilmep

build: release

run: release
	cd "$(PROJECT)" && $(RELEASE)/src/vilmep $(ARGS)

# The program in PREFIX/bin, its token counting data where it looks for it:
# PREFIX/share/vilmep/tokenizer/.
install: release
	install -d "$(abspath $(PREFIX))/bin" "$(abspath $(PREFIX))/share/vilmep/tokenizer"
	install -m 755 "$(RELEASE)/src/vilmep" "$(abspath $(PREFIX))/bin/vilmep"
	install -m 644 "$(ROOT)/data/tokenizer/o200k_base.bpe" \
	  "$(abspath $(PREFIX))/share/vilmep/tokenizer/o200k_base.bpe"

test-build: setup-tests $(TEST)/build.ninja
	cmake --build $(TEST) -j $(JOBS)

test: test-build
	cd $(TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# Every benchmark to its end (bench/README.md), then the figures the README quotes side by side
# with what they are compared with. The change-detection benchmark walks the Linux 6.1 sources
# (scripts/bench_tree.sh installs and unpacks them once) unless VILMEP_DIGEST_BENCH_TREE names a
# tree. BENCH_ARGS go to every benchmark program (--benchmark_filter=...).
BENCH_RESULTS := $(RELEASE)/bench/results
bench: release
	@bash $(ROOT)/scripts/setup.sh --bench
	cmake --build $(RELEASE) -j $(JOBS) --target vilmep_benches
	rm -rf $(BENCH_RESULTS)
	tree="$${VILMEP_DIGEST_BENCH_TREE:-$$(bash $(ROOT)/scripts/bench_tree.sh)}" && status=0 && \
	  { VILMEP_DIGEST_BENCH_TREE="$$tree" VILMEP=$(RELEASE)/src/vilmep \
	    bash $(ROOT)/scripts/bench_run.sh --results $(BENCH_RESULTS) \
	    $$(cat $(RELEASE)/bench/benchmarks.txt) -- $(BENCH_ARGS) || status=$$?; } && \
	  node $(ROOT)/scripts/bench_report.mjs $(BENCH_RESULTS) && exit $$status

# A whole goal run against the backend stand-in with scripted models, without an account.
demo: setup-tests $(TEST)/build.ninja
	cmake --build $(TEST) -j $(JOBS) --target vilmep backend_standin
	bash $(ROOT)/scripts/demo.sh

format:
	@git -C $(ROOT) ls-files -z -- '*.cpp' '*.hpp' | (cd $(ROOT) && xargs -0 clang-format -i)

clean:
	rm -rf $(ROOT)/build
