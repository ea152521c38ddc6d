# The two commands a newcomer needs: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
# Clang build with AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets.
SANITIZE_BUILD ?= build-sanitize
FUZZ_SECONDS ?= 120
UI := apps/desktop/ui
JOBS ?= $(shell nproc)
TURN ?= 0
TURN_ADDRESS ?= 127.0.0.1
FORMAT_CPP := '*.cpp' '*.hpp' '*.h' '*.c' '*.cc'
TESMORA_WERROR ?= OFF

.PHONY: all setup ui build sanitize-configure fuzz-build run test test-format test-cpp test-fuzz test-sanitize test-ui test-vectors \
	test-e2e fuzz format bench clean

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

fuzz-build: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target fuzz_targets

run: build
	TESMORA_TURN=$(TURN) TESMORA_TURN_ADDRESS=$(TURN_ADDRESS) tools/run $(BUILD)

test: build fuzz-build
	$(MAKE) --no-print-directory test-format test-cpp test-fuzz test-ui test-vectors test-e2e

# Formatting is checked, not fixed: `make format` rewrites the tree.
test-format:
	git ls-files -z $(FORMAT_CPP) | xargs -0 clang-format --dry-run --Werror
	npm --prefix $(UI) run format:check

format:
	git ls-files -z $(FORMAT_CPP) | xargs -0 clang-format -i
	npm --prefix $(UI) run format

test-cpp:
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Every fuzz target's stored inputs replayed (under the sanitizers).
test-fuzz:
	cd $(SANITIZE_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) -R '^fuzz_'

# The server and its tests under the sanitizers too: a whole second build of the server.
test-sanitize: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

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
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(UI)/dist
