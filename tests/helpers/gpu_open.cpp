// Opens the headless device with the label given as argument 1 and prints the adapter name;
// a failure ends the program the way every job ends on it.
#include <cstdio>
#include <string>

#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"

int main(int argc, char** argv) {
  logging::init();
  auto gpu = offscreen::headless_device(argc > 1 ? argv[1] : "probe");
  std::printf("%s\n", gpu.device.adapter().name.c_str());
  return 0;
}
