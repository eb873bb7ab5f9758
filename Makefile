# make run   installs what is missing, builds and starts Halvo.
# make test  installs what is missing, builds and runs every test suite.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: setup build run test install bench clean

setup:
	@scripts/setup.sh

# Every program the application installs and starts (declared with halvo_program in CMake).
build: setup
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS) --target halvo_programs

run: build
	@build/bin/halvo

test: setup
	@scripts/test.sh

install: build
	@cmake --install build --prefix $(PREFIX)

bench: build
	@scripts/bench.sh

clean:
	rm -rf build build-asan
