# The README's two commands end here (after scripts/install-deps).
JOBS ?= $(shell nproc)

.PHONY: run build test release-configure release-build deb
# One configuration of build/release serves make run, make deb and make test, so none of them
# rebuilds what another built, and the package is the executable the tests ran: GCC, optimised,
# in batches (a unity build), its warnings errors. make test adds the tests to it (HVN_TESTS),
# and a later make run keeps them configured without building them.
RELEASE_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DHVN_WERROR=ON
# TESTS=ON|OFF sets whether the tests are configured; unset, a configured folder keeps its
# choice and a new one has none.
TESTS ?= $(if $(wildcard build/release/CMakeCache.txt),,OFF)
release-configure:
	cmake -S . -B build/release -G Ninja $(RELEASE_OPTIONS) $(if $(TESTS),-DHVN_TESTS=$(TESTS))

release-build: release-configure
	cmake --build build/release --target halvane -j $(JOBS)

# The service reads halvane.toml from its working directory and the installer writes it
# beside the executable, so it runs from its own directory.
run: release-build
	cd build/release && exec ./halvane server

# The Debian package from the release build: /opt/halvane and a systemd unit.
# Its version, with the packaging's revision, is the newest entry of packaging/changelog.
HVN_DEB_VERSION := $(shell awk 'NR == 1 { gsub(/[()]/, "", $$2); print $$2 }' packaging/changelog)
deb: release-build
	cd build/release && cpack -G DEB
	@test -f build/release/halvane_$(HVN_DEB_VERSION)_$$(dpkg --print-architecture).deb
	@echo "package: build/release/halvane_$(HVN_DEB_VERSION)_$$(dpkg --print-architecture).deb"

# Every check and test, the format and clang-tidy checks too (a finding fails the run); the
# stages and what runs beside what are described in scripts/run-tests.
test:
	JOBS=$(JOBS) scripts/run-tests
