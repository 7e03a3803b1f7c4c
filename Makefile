# make run: install what running needs, build the Linux program alone and start it.
# make test: install what the tests need too, build both platforms, run every suite.

JOBS ?= $(shell nproc)

.PHONY: run test deps deps-run build-program build-linux build-windows clean

deps-run:
	@bash scripts/deps.sh run

deps:
	@bash scripts/deps.sh test

build-program: deps-run
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux -j $(JOBS) --target durvo-vorle

build-linux: deps
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux -j $(JOBS)

build-windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

run: build-program
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then build/linux/app/durvo-vorle; \
	else xvfb-run -a build/linux/app/durvo-vorle; fi

test: build-linux build-windows
	@bash scripts/run-tests.sh

clean:
	rm -rf build
