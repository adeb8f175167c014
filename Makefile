# The README's two commands end here (after scripts/install-deps).
JOBS ?= $(shell nproc)

.PHONY: run build test release-build
release-build:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHVN_TESTS=OFF
	cmake --build build/release --target halvane -j $(JOBS)

# The service reads halvane.toml from its working directory and the installer writes it
# beside the executable, so it runs from its own directory.
run: release-build
	cd build/release && exec ./halvane server

test:
	cd tests/browser && npm ci --no-audit --no-fund --loglevel=error
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_WERROR=ON \
	  -DHVN_SANITIZE=address,undefined
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS) --timeout 900
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_WERROR=ON \
	  -DHVN_SANITIZE=thread -DHVN_TEST_LABEL_FILTER=tsan
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L tsan --no-tests=ignore
