# Entry points: `make demo`, `make test` and `make bench`. Each installs what
# it needs and is missing (scripts/setup.sh, by group), configures and builds
# first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The package groups of scripts/setup.sh a target needs (build: the
# library, the simulator and the demo).
SETUP_GROUPS ?= build

.PHONY: setup configure build demo test bench clean

setup:
	@bash scripts/setup.sh $(SETUP_GROUPS)

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS)

# The demo shows one line per stage (installing, configuring, building with
# its progress, running), then prints only itself; the build's own output
# goes to $(BUILD)/demo-build.log.
demo:
	@BUILD='$(BUILD)' JOBS='$(JOBS)' CMAKE_FLAGS='$(CMAKE_FLAGS)' bash scripts/demo.sh

test: SETUP_GROUPS = test
test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

# Every benchmark program, then one table of every figure, its goal
# (bench/goals.txt) and whether it is met. BENCH_FILTER=regex runs only the
# programs whose names match; BENCH_ARGS is passed to each program.
bench: SETUP_GROUPS = bench
bench: build
	@BUILD=$(BUILD) bash scripts/bench.sh

clean:
	@rm -rf $(BUILD) build-asan build-fuzz build-tsan build-demo-only
