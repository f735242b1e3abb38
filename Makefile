# Quick start:
#   make demo   - install what the build needs, build, run the main job on a sample SQLite database
#   make test   - install what the build and the tests need, build, run every test
#
# More targets:
#   make / make build  - build in build/ (installs no package; names what is missing)
#   make setup         - install the Debian packages the build and the demo need
#   make setup-test    - install those and the tests' (engine servers, client libraries, ODBC)
#   make install       - install under PREFIX (/usr/local), staged under DESTDIR when set
#   make deb           - build the Debian packages (vldbmgr and one per engine driver) in build/
#   make test-sanitize - the same tests, built under AddressSanitizer and
#                        UndefinedBehaviorSanitizer in build-asan/ (any report fails the run)
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all setup setup-test build test test-sanitize demo install deb clean

all: build

setup:
	scripts/setup.sh build

setup-test:
	scripts/setup.sh test

build:
	@scripts/setup.sh --check build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j$(JOBS)

test: setup-test
	$(MAKE) build
	scripts/test.sh $(BUILD)

test-sanitize: setup-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON
	cmake --build build-asan -j$(JOBS)
	ASAN_OPTIONS=abort_on_error=0:detect_leaks=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	scripts/test.sh build-asan

demo: setup
	$(MAKE) build
	scripts/demo.sh $(BUILD)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# The packages install under /usr: the build is configured for that prefix.
deb:
	$(MAKE) build PREFIX=/usr
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-asan
