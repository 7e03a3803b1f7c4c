# make run: install what is missing, build for Linux and start the program.
# make test: install, build both platforms, run every suite.

JOBS ?= $(shell nproc)

.PHONY: run test deps build-linux build-windows clean

deps:
	@bash scripts/deps.sh

build-linux: deps
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux -j $(JOBS)

build-windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

run: build-linux
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then build/linux/app/durvo-vorle; \
	else xvfb-run -a build/linux/app/durvo-vorle; fi

test: build-linux build-windows
	@bash scripts/run-tests.sh

clean:
	rm -rf build
