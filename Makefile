# Corvisk: `make demo` runs the program once on the built-in test pattern; `make test` runs every test.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan

.PHONY: all deps build build-asan test test-normal test-asan demo install deb clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN)/CMakeCache.txt:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCORVISK_SANITIZE=ON -DCORVISK_BUILD_BENCH=OFF >/dev/null

build-asan: $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-fuzz

demo: deps build
	@mkdir -p out
	@rm -f out/.demo-start && touch out/.demo-start
	CORVISK_TEST_PATTERN=1 $(BUILD)/corvisk examples/demo.ini
	@picture=$$(find out -maxdepth 1 -name '*.jpg' -newer out/.demo-start | sort | tail -n 1); rm -f out/.demo-start; \
	  if [ -n "$$picture" ]; then echo "demo: the picture went to $$picture"; \
	  else echo "demo: no picture was made"; exit 1; fi

# make install PREFIX=/usr/local [DESTDIR=/tmp/stage]: DESTDIR is put in front of every path.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, in $(BUILD)/; scripts/check-deb installs and tries it.
deb: build
	cd $(BUILD) && cpack -G DEB
	@echo "deb: $$(realpath "$$(ls -t $(BUILD)/corvisk_*.deb | head -n 1)")"

clean:
	rm -rf $(BUILD) $(ASAN)

# The fuzz harnesses (clang, fuzz/build): `make fuzz` runs each for FUZZ_SECONDS, `make test` for 30 s.
FUZZ_SECONDS ?= 180

.PHONY: fuzz test-fuzz

fuzz: deps
	fuzz/run-all $(FUZZ_SECONDS)

test-fuzz:
	fuzz/run-all 30
