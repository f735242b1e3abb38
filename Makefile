# Quick start:
#   make demo   - install what the build needs, build, run the main job on a sample SQLite database
#   make test   - install what the build and the tests need, build, run every test
#
# More targets:
#   make / make build  - build in build/ (installs no package; names what is missing)
#   make setup         - install the Debian packages the build and the demo need
#   make setup-test    - install those and the tests' (engine servers, client libraries, ODBC)
#   make setup-deb     - install the build's and make deb's (packaging tools, client libraries)
#   make install       - install under PREFIX (/usr/local), staged under DESTDIR when set
#   make deb           - make setup-deb, then build the Debian packages (vldbmgr and one per
#                        engine driver) in build-deb/, without the tests
#   make deb-lint      - make deb, then check the packages with lintian (errors and warnings fail)
#   make test-sanitize - the same tests, built under AddressSanitizer and
#                        UndefinedBehaviorSanitizer in build-asan/ (any report fails the run)
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=
DEB_BUILD ?= build-deb

.PHONY: all setup setup-test setup-deb build test test-sanitize demo install deb deb-lint clean

all: build

setup:
	scripts/setup.sh build

setup-test:
	scripts/setup.sh test

setup-deb:
	scripts/setup.sh deb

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

# The packages are built in a folder of their own, for the prefix /usr,
# without the tests (scripts/deb.sh).
deb: setup-deb
	JOBS=$(JOBS) scripts/deb.sh $(DEB_BUILD)

# lintian keeps its scratch files in the build folder (it leaves them behind).
deb-lint: deb
	@command -v lintian >/dev/null || { echo "lintian is not installed: make setup-test installs it" >&2; exit 1; }
	rm -rf $(DEB_BUILD)/lintian-tmp && mkdir $(DEB_BUILD)/lintian-tmp
	TMPDIR=$(CURDIR)/$(DEB_BUILD)/lintian-tmp lintian --fail-on error,warning $(DEB_BUILD)/*.deb
	rm -rf $(DEB_BUILD)/lintian-tmp

clean:
	rm -rf $(BUILD) build-asan $(DEB_BUILD)
