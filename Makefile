# Entry points: `make demo`, `make test` and `make bench`. Each installs what
# is missing, configures and builds first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build demo test bench clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS)

# The demo prints only itself; the build's own output goes to a log, whose
# error lines are shown when the build fails.
demo: configure
	@MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS) --target tamber_demo >$(BUILD)/demo-build.log 2>&1 \
	  || { grep -E -A4 'error|Error' $(BUILD)/demo-build.log | head -n 60; exit 1; }
	@$(BUILD)/examples/tamber_demo

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

# Every benchmark program, then one table of every figure, its goal
# (bench/goals.txt) and whether it is met. BENCH_FILTER=regex runs only the
# programs whose names match; BENCH_ARGS is passed to each program.
bench: build
	@BUILD=$(BUILD) bash scripts/bench.sh

clean:
	@rm -rf $(BUILD) build-asan build-fuzz build-tsan
