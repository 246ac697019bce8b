# Corvisk: `make demo` runs the program once on the built-in test pattern; `make test` runs every test.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan
TSA := build-tsa
TSAN := build-tsan

.PHONY: all deps test-deps program build build-asan build-tsa build-tsan test test-normal test-asan test-tsan demo install uninstall deb clean

all: build

# What building and running the program need; test-deps adds what the tests use.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# The program alone (demo, install, deb). A new build folder is configured without the tests and
# benchmarks, which need test-deps; `make build` turns them on in the same folder, and a folder
# that has them builds only the program here.
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

program:
	@[ -f $(BUILD)/CMakeCache.txt ] || $(CONFIGURE) -DCORVISK_BUILD_TESTS=OFF -DCORVISK_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target corvisk

# Everything: the program, the tests and the benchmarks.
build:
	@grep -qx 'CORVISK_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null && \
	  grep -qx 'CORVISK_BUILD_BENCH:BOOL=ON' $(BUILD)/CMakeCache.txt || \
	  $(CONFIGURE) -DCORVISK_BUILD_TESTS=ON -DCORVISK_BUILD_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN)/CMakeCache.txt:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCORVISK_SANITIZE=ON -DCORVISK_BUILD_BENCH=OFF >/dev/null

build-asan: $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)

# The program built with clang's thread-safety analysis: a lock used against what the code says it
# guards fails this build (the tests and benchmarks are left out; the analysis is about the program).
$(TSA)/CMakeCache.txt:
	cmake -S . -B $(TSA) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCORVISK_THREAD_SAFETY=ON -DCORVISK_BUILD_TESTS=OFF -DCORVISK_BUILD_BENCH=OFF >/dev/null

build-tsa: $(TSA)/CMakeCache.txt
	cmake --build $(TSA) -j $(JOBS)

# Everything again with ThreadSanitizer, optimised as the sanitizer advises (the benchmarks are left out).
$(TSAN)/CMakeCache.txt:
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVISK_TSAN=ON -DCORVISK_BUILD_BENCH=OFF >/dev/null

build-tsan: $(TSAN)/CMakeCache.txt
	cmake --build $(TSAN) -j $(JOBS)

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# A race or a lock taken in two orders stops the test at its first report. The suppressions name only
# libraries that are not ours (tests/support/tsan.supp says why for each).
test-tsan: build-tsan
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/support/tsan.supp \
	  ctest --output-on-failure -j $(JOBS)

test: test-deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) build-tsa
	$(MAKE) test-fuzz

demo: deps program
	@mkdir -p out
	@rm -f out/.demo-start && touch out/.demo-start
	CORVISK_TEST_PATTERN=1 $(BUILD)/corvisk examples/demo.ini
	@picture=$$(find out -maxdepth 1 -name '*.jpg' -newer out/.demo-start | sort | tail -n 1); rm -f out/.demo-start; \
	  if [ -n "$$picture" ]; then echo "demo: the picture went to $$picture"; \
	  echo "demo: next, copy examples/snapshot.ini, pick its camera ($(BUILD)/corvisk --list-cameras) and try it: $(BUILD)/corvisk --check snapshot.ini"; \
	  else echo "demo: no picture was made"; exit 1; fi

# make install PREFIX=/usr/local [DESTDIR=/tmp/stage]: DESTDIR is put in front of every path.
install: program
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what `make install` with the same PREFIX and DESTDIR put there.
uninstall: program
	DESTDIR="$(DESTDIR)" scripts/uninstall $(BUILD) $(PREFIX)

# The Debian package, in $(BUILD)/; scripts/check-deb installs and tries it.
deb: program
	cd $(BUILD) && cpack -G DEB
	@echo "deb: $$(realpath "$$(ls -t $(BUILD)/corvisk_*.deb | head -n 1)")"

clean:
	rm -rf $(BUILD) $(ASAN) $(TSA) $(TSAN)

# The fuzz harnesses (clang, fuzz/build): `make fuzz` runs each for FUZZ_SECONDS, `make test` for 30 s.
FUZZ_SECONDS ?= 180

.PHONY: fuzz test-fuzz

fuzz: test-deps
	fuzz/run-all $(FUZZ_SECONDS)

test-fuzz:
	fuzz/run-all 30
