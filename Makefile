# The two commands of the README. Both install what is missing first.
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)

.PHONY: run test bench

run:
	@bash scripts/deps.sh run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRELO_TESTS=OFF
	cmake --build $(BUILD) --target mirelo -j $(JOBS)
	@bash scripts/run.sh $(BUILD)/mirelo

# Tests build under AddressSanitizer and UndefinedBehaviorSanitizer.
test:
	@bash scripts/deps.sh test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIRELO_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)

# The receiver against nginx and against hostile peers, the engine installation's download
# and unpack against curl + sha256sum and tar doing the same job, then the tray program's
# footprint at rest against a bare Qt tray icon; a Release build without sanitizers.
BENCH_BUILD ?= build-bench
bench:
	@bash scripts/deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRELO_TESTS=OFF -DMIRELO_BENCH=ON
	cmake --build $(BENCH_BUILD) --target mirelo engine_bench tray_floor -j $(JOBS)
	bash bench/receiver/run.sh $(BENCH_BUILD)/mirelo
	bash bench/receiver/hostile.sh $(BENCH_BUILD)/mirelo
	bash bench/engine/run.sh $(BENCH_BUILD)/bench/engine/engine_bench
	bash bench/tray/run.sh $(BENCH_BUILD)/mirelo $(BENCH_BUILD)/bench/tray/tray_floor
