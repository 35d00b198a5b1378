# Front door of the build. `make run` and `make test` do all set-up themselves.
BUILD_TEST    ?= build/test
BUILD_RELEASE ?= build/release
BUILD_TSAN    ?= build/tsan
BUILD_FUZZ    ?= build/fuzz
BUILD_WINDOWS ?= build/windows
BUILD_WINTEST ?= build/windows-test
JOBS          ?= $(shell nproc)
# Test programs at once: one a processor; beside the Linux ones, the
# Windows tests run a quarter as many (at least one). Most tests spend about
# half their time waiting (timers, peers, wine's server), so the Windows run
# takes up what the Linux one leaves; more at once than that makes a test's
# own time bounds the machine's (a second build beside make test on two
# cores then timed an engine shard out).
TEST_JOBS     ?= $(JOBS)
WIN_TEST_JOBS ?= $(shell j=$(JOBS); echo $$(( j / 4 > 0 ? j / 4 : 1 )))
CMAKE_GEN     := -G Ninja

# The sanitized tree is compiled by clang: with AddressSanitizer and UBSan
# it compiles this code in 60% of g++'s time, which more than pays for its
# slower instrumented code in the tests. g++ still compiles the libraries
# and the test programs that run under wine (the Windows tree), and the
# release programs.
LINUX_TEST_CC ?= clang-14
LINUX_TEST_CXX ?= clang++-14
# A tree configured with another compiler starts afresh: CMake would drop its
# cache itself, and with it this run's other settings (the sanitizers).
LINUX_TEST_CONFIGURE = { grep -qs '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\{0,1\}$(LINUX_TEST_CXX)$$' $(BUILD_TEST)/CMakeCache.txt || \
	rm -rf $(BUILD_TEST)/CMakeCache.txt $(BUILD_TEST)/CMakeFiles; } && \
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELLUMAR_SANITIZE=ON \
	-DCMAKE_C_COMPILER=$(LINUX_TEST_CC) -DCMAKE_CXX_COMPILER=$(LINUX_TEST_CXX) \
	-DVELLUMAR_BENCH=ON -DVELLUMAR_SHARED=ON >/dev/null
LINUX_CTEST = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --output-on-failure
# The Windows tests carry no debug information: nothing reads it under wine
# (a crash ends the program with the exception's code), and it is most of
# the cross-build's compile and link time.
WIN_TEST_ARGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	-DVELLUMAR_LINUX_VELLUMAR=$(CURDIR)/$(BUILD_TEST)/app/vellumar
WIN_CTEST = ctest --output-on-failure -L windows

.PHONY: all setup release test test-linux tsan bench fuzz run run-desktop clean windows test-windows

all: release

setup:
	@bash scripts/setup

release: setup
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELLUMAR_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)

# Every test: the Linux tree (AddressSanitizer + UBSan) and, under wine64,
# the Windows one. The Windows packages install, and the Windows libraries
# build at a lower priority, while the Linux tree builds: apt waits on the
# network and the disk, and the libraries' configure steps run one process
# at a time. The two test runs go side by side (see TEST_JOBS). The Windows
# run's report follows the Linux one's. Both run even when the first fails;
# make test fails if either does.
test: setup
	@mkdir -p build/logs; rc=0; \
	{ bash scripts/setup --windows && nice -n 10 bash scripts/windows-deps; } >build/logs/windows-deps.log 2>&1 & \
	windeps=$$!; \
	{ $(LINUX_TEST_CONFIGURE) && cmake --build $(BUILD_TEST) -j $(JOBS); } || rc=1; \
	wait $$windeps || { cat build/logs/windows-deps.log; exit 1; }; \
	[ $$rc = 0 ] || exit 1; \
	$(call WIN_CONFIGURE,$(BUILD_WINTEST),$(WIN_TEST_ARGS)) && \
	cmake --build $(BUILD_WINTEST) -j $(JOBS) --target windows-tests || exit 1; \
	(cd $(BUILD_WINTEST) && $(WIN_CTEST) -j $(WIN_TEST_JOBS)) >build/logs/windows-ctest.log 2>&1 & winctest=$$!; \
	(cd $(BUILD_TEST) && $(LINUX_CTEST) -j $(TEST_JOBS)) || rc=1; \
	wait $$winctest || rc=1; \
	echo "---- the Windows tests under wine64 (build/logs/windows-ctest.log) ----"; \
	cat build/logs/windows-ctest.log; \
	exit $$rc

# The Linux tests alone.
test-linux: setup
	@$(LINUX_TEST_CONFIGURE)
	@cmake --build $(BUILD_TEST) -j $(JOBS)
	@cd $(BUILD_TEST) && $(LINUX_CTEST) -j $(TEST_JOBS)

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

# vellumar.exe and vellumar-desktop.exe for Windows x86-64, cross-built with mingw-w64 against the
# static libraries scripts/windows-deps builds once per machine. A dependency build that fails
# stops here, before CMake sees an empty prefix; a tree configured against another prefix (or
# against none, by a run that stopped early) starts afresh, as CMake keeps pkg-config's answers.
WIN_CONFIGURE = { winprefix="$$(bash scripts/windows-deps)" && [ -n "$$winprefix" ] && \
	{ grep -qsx 'VELLUMAR_WIN_PREFIX:[A-Z]*='"$$winprefix" $(1)/CMakeCache.txt || \
	  rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; } && \
	cmake -S . -B $(1) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	-DVELLUMAR_WIN_PREFIX="$$winprefix" $(2) >/dev/null; }

windows:
	@bash scripts/setup --windows
	@$(call WIN_CONFIGURE,$(BUILD_WINDOWS),-DCMAKE_BUILD_TYPE=Release -DVELLUMAR_TESTS=OFF)
	@cmake --build $(BUILD_WINDOWS) -j $(JOBS) --target vellumar vellumar-desktop
	@echo "windows: $(BUILD_WINDOWS)/app/vellumar.exe $(BUILD_WINDOWS)/app/vellumar-desktop.exe"

# The Windows tests alone, under wine64 (see cmake/windows.cmake). The
# end-to-end case drives vellumar.exe beside the Linux program of the test
# tree, which is built first.
test-windows: setup
	@bash scripts/setup --windows
	@$(LINUX_TEST_CONFIGURE)
	@cmake --build $(BUILD_TEST) -j $(JOBS) --target vellumar
	@$(call WIN_CONFIGURE,$(BUILD_WINTEST),$(WIN_TEST_ARGS))
	@cmake --build $(BUILD_WINTEST) -j $(JOBS) --target windows-tests
	@cd $(BUILD_WINTEST) && $(WIN_CTEST) -j $(TEST_JOBS)

clean:
	rm -rf build
