# The two entry points: `make run` renders the default picture, `make test` runs every test.
# Both install what is missing first (scripts/setup.sh), so they work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build setup bench fuzz clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# The default picture: the emerald recipe's rough stone on the sunlit paper set, written as a
# scene file (the recipe's knobs, then a few lines that light the set; a later line wins) and
# rendered headless to renders/default.png.
SET_KNOBS = set.on=true set.sun_dir.x=0.62 set.sun_dir.y=0.52 set.sun_dir.z=-0.42 \
            set.sun_color.x=1.4 set.sun_color.y=1.37 set.sun_color.z=1.12 set.sun_ambient=0.32 \
            set.floor_tint.x=0.78 set.floor_tint.y=0.74 set.floor_tint.z=0.66
run: build
	./$(BUILD)/korvane --scene-new emerald renders/default.scene
	printf '%s\n' '# make run: the stone on the sunlit paper set' $(SET_KNOBS) >> renders/default.scene
	./$(BUILD)/korvane --render-scene renders/default.scene renders/default.png 32 320 240

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench:
	bash scripts/setup.sh --bench
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

# Every reader of outside input under libFuzzer for FUZZ_SECONDS each (fuzz/run.sh), built with
# clang 16 in its own folder; the regular build above never needs clang.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= $(BUILD)-fuzz
fuzz:
	bash scripts/setup.sh --fuzz
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
