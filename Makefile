# The two commands of the README. Both install what is missing first.
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)

.PHONY: run test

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
