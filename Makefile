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

# Everything: the programs, every test suite and the benchmarks.
build: web
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCHMARKS=ON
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

# Only what the app needs (the programs and the backend; about 90 of the 215 build steps). A
# build folder made here leaves the tests and benchmarks out; one that has them keeps them, and
# `make test` / `make build` turn them on again.
run: web
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(wildcard build/CMakeCache.txt),,-DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCHMARKS=OFF)
	cmake --build build -j $(JOBS) --target tarn-monitor-desktop
	bash tools/run-app.sh

test: deps
	bash tools/test-all.sh

bench: build
	bash tools/bench-all.sh

clean:
	rm -rf build build-asan web/dist
