# The two commands a new user types: `make run` and `make test`.
# Both install the Debian packages they need first (a quick no-op when all are present).

# The sound servers the server tests start privately, and what grants a normal user real
# time (rtkit and polkit on a system bus of the test's own).
SERVER_PACKAGES := pulseaudio pulseaudio-utils pipewire pipewire-bin wireplumber pipewire-pulse dbus-daemon \
                   dbus-bin rtkit polkitd util-linux
# The window read as a screen reader reads it: the accessibility bus that a session bus
# (dbus-daemon, above) starts, and Python's bindings of the readers' library for the tests'
# probe.
ACCESSIBILITY_PACKAGES := at-spi2-core python3-gi gir1.2-atspi-2.0
PACKAGES := g++ make cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
            qt6-base-dev libgl-dev libsdl2-dev libpulse-dev libpipewire-0.3-dev libdbus-1-dev xvfb xauth xdotool xclip x11-utils libxi-dev libxdamage-dev fonts-wine desktop-file-utils \
            $(SERVER_PACKAGES) weston qt6-wayland $(ACCESSIBILITY_PACKAGES)
ENGINE_PACKAGES := g++ make cmake pkg-config libgtest-dev libgmock-dev libsdl2-dev libpulse-dev libpipewire-0.3-dev libdbus-1-dev \
                   $(SERVER_PACKAGES)
# `make package`: dpkg-shlibdeps (dpkg-dev) works out the dependencies, CPack finds the
# programs with file(1) and strips them with binutils' strip.
PACKAGE_PACKAGES := dpkg-dev file binutils
# `make test-package`: lintian, AppStream's validator, and a chroot of this machine's Debian
# release to install into.
TEST_PACKAGE_PACKAGES := $(PACKAGE_PACKAGES) lintian appstream desktop-file-utils debootstrap

JOBS ?= 2
BUILD ?= build
PREFIX ?= /usr/local

.PHONY: all deps deps-engine build run test test-no-server test-other-release test-tsan test-asan \
        soak bench install uninstall clean package test-package

all: build

define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO=sudo; fi; \
	  $$SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

deps-engine:
	$(call install_missing,$(ENGINE_PACKAGES))

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run.sh $(BUILD)

# ctest in a build folder ($(1)) with its arguments ($(2)) and environment variables ($(3),
# NAME=value words), then why each skipped test skipped (CTest names a skipped test only);
# fails as ctest did.
define ctest_saying_skips
	cd $(1) && $(3) ctest $(2); rc=$$?; $(CURDIR)/scripts/skip_reasons.sh .; exit $$rc
endef

# First every test that needs no sound server, side by side; then the sound-server tests,
# one at a time: they measure timing beside real servers.
test-no-server: build
	$(call ctest_saying_skips,$(BUILD),--output-on-failure -j$(JOBS) -LE 'soak|server|package')

test: test-no-server
	$(call ctest_saying_skips,$(BUILD),--output-on-failure -L server)

# The build and test-no-server on a fresh minimal system of the other supported Debian
# release (12 "bookworm" or 13 "trixie", the one this machine does not run), in a debootstrap
# chroot kept in $(BUILD)-other-release/ (OTHER_RELEASE=trixie names the release).
test-other-release:
	$(call install_missing,debootstrap git)
	JOBS=$(JOBS) scripts/test_other_release.sh . $(BUILD)-other-release $(OTHER_RELEASE)

soak: build
	cd $(BUILD) && ctest --output-on-failure -L soak

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The engine's unit tests (no Qt) under each sanitizer, in build trees of their own, then
# the library on real servers (the server clients' threads). Both runs take the server
# libraries' suppressions: some unit tests open those libraries against stand-in sockets.
# $(1): the build folder's suffix, $(2): KLAVETTA_SANITIZE, $(3): the sanitizer's options.
define sanitizer_tests
	cmake -S . -B build-$(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLAVETTA_ENGINE_ONLY=ON \
	      -DKLAVETTA_BENCH=OFF -DKLAVETTA_SANITIZE=$(2)
	cmake --build build-$(1) -j$(JOBS)
	cd build-$(1) && $(3) ctest --output-on-failure -j$(JOBS) -L unit
	$(call ctest_saying_skips,build-$(1),--output-on-failure -L server,$(3))
endef

test-tsan: deps-engine
	$(call sanitizer_tests,tsan,thread,TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
	    suppressions=$(CURDIR)/tests/sanitizers/tsan.supp")

test-asan: deps-engine
	$(call sanitizer_tests,asan,address,ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
	    LSAN_OPTIONS="suppressions=$(CURDIR)/tests/sanitizers/lsan.supp")

# The Debian package, klavetta_<version>_<arch>.deb in $(BUILD)/.
package: build
	$(call install_missing,$(PACKAGE_PACKAGES))
	cmake --build $(BUILD) --target package
	@ls -l $(BUILD)/klavetta_*.deb

# The package's tests (label "package"): it is made, lintian checks it, and it is installed,
# run and removed on a fresh Debian of this machine's release (a debootstrap chroot, cached in
# $(BUILD)/tests/package/chroot/ after the first run). Verbose, so that a skip's reason shows.
test-package: build
	$(call install_missing,$(TEST_PACKAGE_PACKAGES))
	cd $(BUILD) && ctest --output-on-failure -V -L package

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then xargs -d '\n' rm -fv < $(BUILD)/install_manifest.txt; \
	 else echo "nothing installed from $(BUILD)"; fi

# Never into a file system mounted below (a chroot a killed test left mounted: its /dev is
# this machine's).
clean:
	rm -rf --one-file-system build build-tsan build-asan build-other-release
