# The two commands a newcomer needs: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
# Clang build with AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets.
SANITIZE_BUILD ?= build-sanitize
# Clang build of the media library and its tests with ThreadSanitizer (`make tsan`, not in `make test`).
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 120
UI := apps/desktop/ui
JOBS ?= $(shell nproc)
TURN ?= 0
TURN_ADDRESS ?= 127.0.0.1
FORMAT_CPP := '*.cpp' '*.hpp' '*.h' '*.c' '*.cc'
TESMORA_WERROR ?= OFF

.PHONY: all setup ui build sanitize-configure sanitize-build fuzz-build run test test-format test-tidy test-cpp test-fuzz \
	test-sanitize test-ui test-vectors test-e2e fuzz tsan format bench clean

all: build

setup:
	@tools/setup

ui: setup
	npm --prefix $(UI) run build

build: ui
	cmake -S . -B $(BUILD) -DTESMORA_WERROR=$(TESMORA_WERROR) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

sanitize-configure: setup
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESMORA_SANITIZE=ON \
		-DTESMORA_WERROR=$(TESMORA_WERROR) >/dev/null

sanitize-build: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

fuzz-build: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target fuzz_targets

run: build
	TESMORA_TURN=$(TURN) TESMORA_TURN_ADDRESS=$(TURN_ADDRESS) tools/run $(BUILD)

# The sanitized build and its tests and clang-tidy run beside the suites, at the lowest priority (tools/test).
test: build
	tools/test BUILD=$(BUILD) SANITIZE_BUILD=$(SANITIZE_BUILD) JOBS=$(JOBS)

# Formatting is checked, not fixed: `make format` rewrites the tree.
test-format:
	git ls-files -z $(FORMAT_CPP) | xargs -0 clang-format --dry-run --Werror
	npm --prefix $(UI) run format:check

format:
	git ls-files -z $(FORMAT_CPP) | xargs -0 clang-format -i
	npm --prefix $(UI) run format

# clang-tidy with .clang-tidy over every C++ source both builds compile; any finding fails.
test-tidy:
	tools/tidy $(BUILD) $(SANITIZE_BUILD) $(JOBS)

test-cpp:
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Every fuzz target's stored inputs replayed (under the sanitizers).
test-fuzz:
	cd $(SANITIZE_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) -R '^fuzz_'

# The C++ tests again under the sanitizers, the fuzz replays included (a second build of their code).
test-sanitize: sanitize-build
	cd $(SANITIZE_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The media tests under ThreadSanitizer: the streaming threads GStreamer calls us on. GLib and GStreamer
# are not instrumented, so data handed over through their queues and locks (a main-loop source, a
# promise) shows up as races too: read each report's stacks; a race between two of our own accesses
# on different threads is the kind to fix.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESMORA_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target media_tests
	TESMORA_MEDIA_FAKE_DEVICES=1 GST_DEBUG=1 $(TSAN_BUILD)/apps/desktop/host/media/media_tests

# Each fuzz target for FUZZ_SECONDS; inputs that fail land in fuzz/<target>/regressions.
fuzz: fuzz-build
	tools/fuzz $(SANITIZE_BUILD) $(FUZZ_SECONDS)

test-ui:
	npm --prefix $(UI) run lint
	npm --prefix $(UI) run check
	npm --prefix $(UI) test

test-vectors:
	npm --prefix $(UI) run vectors -- $(abspath ../shared/vectors)

test-e2e:
	TESMORA_BUILD_DIR=$(abspath $(BUILD)) npm --prefix $(UI) run test:e2e

bench: build
	tools/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(UI)/dist
