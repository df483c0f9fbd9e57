# Entry points for people and CI. `make test` installs what is missing, builds and runs every test.
BUILD_TYPE ?= RelWithDebInfo
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: all setup build test demo fleet-demo asan tsan fuzz bench deb deb-check format clean

all: build

setup:
	@bash scripts/setup-deps.sh

build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

# Simulated instruments, the server, the OPC UA gateway, and an OPC client and an OPC UA client
# printing live values (DEMO_SECONDS).
demo: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build build -j $(JOBS) --target TAV847 tav847-sim tav847-opc tav847-demo-setup tav847-opcua
	bash scripts/demo.sh

# One MQTT broker and FLEET_SIZE (8) sites, each a server with its own simulated instruments,
# data folder and private D-Bus, publishing to the broker; mosquitto_sub shows them all for
# FLEET_SECONDS.
fleet-demo: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build build -j $(JOBS) --target TAV847 tav847-sim tav847-demo-setup
	bash scripts/fleet-demo.sh

# The tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAV847_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

# The tests under ThreadSanitizer.
tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAV847_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(JOBS)

# Runs each fuzz target for FUZZ_SECONDS on a copy of its seed corpus.
FUZZ_TARGETS = ini blocks tree
fuzz: setup
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV847_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	set -e; for t in $(FUZZ_TARGETS); do \
		rm -rf build-fuzz/corpus-$$t && mkdir -p build-fuzz/corpus-$$t && cp fuzz/corpus/$$t/* build-fuzz/corpus-$$t/; \
		build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build-fuzz/corpus-$$t; \
	done

# Speed and resource figures (release build); each benchmark prints its own figures.
bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAV847_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target poll_efficiency opc_inproc opc_dbus opc_dbus_flood opc_dbus_memory \
		opcua_bench_server live_columns mqtt_bench
	build-bench/bench/poll_efficiency/poll_efficiency
	build-bench/bench/live_columns/live_columns
	build-bench/bench/opc_inproc/opc_inproc
	build-bench/bench/opc_dbus/opc_dbus
	build-bench/bench/opc_dbus/opc_dbus_flood
	build-bench/bench/opc_dbus/opc_dbus_memory
	node bench/opcua/opcua_bench.js build-bench
	bash bench/mqtt/mqtt_bench.sh build-bench

# The Debian package: an optimised build for the prefix /usr with all of Debian's hardening
# flags, stripped and packed by CPack into $(DEB_BUILD)/tav847_<version>_<arch>.deb.
DEB_BUILD ?= build-deb
deb:
	@bash scripts/setup-deps.sh deb
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
		-DTAV847_TESTS=OFF -DTAV847_BENCH=OFF \
		-DCMAKE_CXX_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/tav847_*.deb
	cd $(DEB_BUILD) && cpack -G DEB

# The package checked: lintian without errors, every program's --version from the unpacked
# package, the installed files against packaging/expected-files.txt.
deb-check: deb
	bash packaging/deb-check.sh $(DEB_BUILD)

format:
	find platform common store com opc poll mqtt publish app config_tool tools tests fuzz bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-deb
