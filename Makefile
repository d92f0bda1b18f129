# The two entry points: `make run` renders the default picture, `make test` runs every test.
# Both install what is missing first (scripts/setup.sh), so they work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build setup bench clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# The default picture: the rough diamond of the gem recipe, written as a scene file and
# rendered headless to renders/default.png.
run: build
	./$(BUILD)/korvane --scene-new gem renders/default.scene
	./$(BUILD)/korvane --render-scene renders/default.scene renders/default.png 48 320 240

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
