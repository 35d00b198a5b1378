# Front door of the build. `make run` and `make test` do all set-up themselves.
BUILD_TEST    ?= build/test
BUILD_RELEASE ?= build/release
BUILD_TSAN    ?= build/tsan
BUILD_FUZZ    ?= build/fuzz
JOBS          ?= $(shell nproc)
CMAKE_GEN     := -G Ninja

.PHONY: all setup release test tsan bench fuzz run run-desktop clean

all: release

setup:
	@bash scripts/setup

release: setup
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELLUMAR_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)

test: setup
	@cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELLUMAR_SANITIZE=ON -DVELLUMAR_BENCH=ON >/dev/null
	@cmake --build $(BUILD_TEST) -j $(JOBS)
	@cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

tsan: setup
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMAR_TSAN=ON >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS)
	@cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan

bench:
	@bash scripts/setup --bench
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELLUMAR_TESTS=OFF -DVELLUMAR_BENCH=ON >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)
	@bash bench/run_all.sh $(BUILD_RELEASE)

fuzz: setup
	@bash fuzz/run.sh $(BUILD_FUZZ) 60

run: release
	@bash scripts/run

# The desktop program (a window on the current display) on the user's data folder.
run-desktop: release
	@$(BUILD_RELEASE)/app/vellumar-desktop

clean:
	rm -rf build
