# The two everyday commands are `make run` and `make test`; the rest are their steps.
.PHONY: deps web build build-asan run test bench screenshot clean install package

# Cores, capped by the memory free right now (tools/job-count.sh); `make build JOBS=4` overrides.
JOBS ?= $(shell bash tools/job-count.sh)
PREFIX ?= /usr/local

deps:
	bash tools/install-deps.sh

web: deps
	bash tools/build-web.sh
	bash tools/build-extension.sh

build: web
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan: web
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_BUILD_GTK=OFF -DTARN_BUILD_BENCHMARKS=OFF
	cmake --build build-asan -j $(JOBS)

# The programs, the backend, the catalogue, the desktop entry and the icon under $(PREFIX).
install: build
	cmake --install build --prefix $(PREFIX)

# The Debian package in build/ (tools/test-package.sh unpacks and starts it).
package: build
	cd build && cpack -G DEB

run: build
	bash tools/run-app.sh

test: deps
	bash tools/test-all.sh

bench: build
	bash tools/bench-all.sh

clean:
	rm -rf build build-asan web/dist
