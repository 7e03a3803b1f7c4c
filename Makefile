# make run: install what running needs, build the Linux program alone and start it.
# make test: install what the tests need too, build both platforms, run every suite (the builds and
#            the suites side by side: scripts/run-tests.sh --build).

JOBS ?= $(shell nproc)

.PHONY: run test deps deps-run deps-build build-program build-linux build-windows clean

deps-run:
	@bash scripts/deps.sh run

deps:
	@bash scripts/deps.sh test

deps-build:
	@bash scripts/deps.sh build

build-program: deps-run
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux -j $(JOBS) --target durvo-vorle

build-linux: deps-build
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux -j $(JOBS)

build-windows: deps-build
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

run: build-program
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then build/linux/app/durvo-vorle; \
	else xvfb-run -a build/linux/app/durvo-vorle; fi

# What building needs first; what only the suites need installs beside the builds.
test: deps-build
	@JOBS=$(JOBS) bash scripts/run-tests.sh --build --deps

clean:
	rm -rf build
