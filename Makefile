# The README's two commands end here (after scripts/install-deps).
JOBS ?= $(shell nproc)
# ON makes the compiler's warnings errors (make test sets it).
WERROR ?= OFF

.PHONY: run build test release-build deb
release-build:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHVN_TESTS=OFF \
	  -DCMAKE_UNITY_BUILD=ON -DHVN_WERROR=$(WERROR)
	cmake --build build/release --target halvane -j $(JOBS)

# The service reads halvane.toml from its working directory and the installer writes it
# beside the executable, so it runs from its own directory.
run: release-build
	cd build/release && exec ./halvane server

# The Debian package from the release build: /opt/halvane and a systemd unit.
HVN_VERSION := $(shell grep -m1 '^project' CMakeLists.txt | grep -o 'VERSION [0-9.]*' | cut -d' ' -f2)
deb: release-build
	cd build/release && cpack -G DEB
	@test -f build/release/halvane_$(HVN_VERSION)_$$(dpkg --print-architecture).deb
	@echo "package: build/release/halvane_$(HVN_VERSION)_$$(dpkg --print-architecture).deb"

# Every check and test, the format and clang-tidy checks too (a finding fails the run); the
# stages and what runs beside what are described in scripts/run-tests.
test:
	JOBS=$(JOBS) scripts/run-tests
