// korvane's entry point: logging, the version answer, then the mode dispatch.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"

int main(int argc, char** argv) {
  logging::init();
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& a : args) {
    if (a == "--version" || a == "-V") {
      std::fputs("korvane " KORVANE_VERSION "\n", stdout);
      return 0;
    }
  }
  std::fputs("korvane: mode dispatch not built yet (try --version)\n", stderr);
  return 101;
}
