// korvane's entry point: set up logging, then hand the arguments to the dispatcher.
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "logging/logging.hpp"

int main(int argc, char** argv) {
  logging::init();
  return cli::run(cli::Args(argv, argv + argc));
}
