# The README's two commands end here (after scripts/install-deps).
JOBS ?= $(shell nproc)

.PHONY: run build test release-build deb
release-build:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHVN_TESTS=OFF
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

# The format and clang-tidy checks run with the tests: a finding fails the run.
test:
	scripts/check-code format
	cd tests/browser && npm ci --no-audit --no-fund --loglevel=error
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_WERROR=ON \
	  -DHVN_SANITIZE=address,undefined
	cmake --build build/test -j $(JOBS)
	JOBS=$(JOBS) scripts/check-code tidy build/test
	ctest --test-dir build/test --output-on-failure -j $(JOBS) --timeout 900
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_WERROR=ON \
	  -DHVN_SANITIZE=thread -DHVN_TEST_LABEL_FILTER=tsan
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L tsan --no-tests=ignore
