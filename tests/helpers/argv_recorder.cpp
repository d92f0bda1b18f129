// A stand-in for an outside program (copied as "curl" or "ffmpeg" into a scratch folder placed
// first on PATH). Appends its arguments to "{own path}.args", one run per line, each argument
// JSON-quoted and separated by a space; then copies "{own path}.stdout", when it exists, to
// standard output, and exits with the number in "{own path}.status" when that exists (else 0).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "util/json_text.hpp"

int main(int argc, char** argv) {
  // argv[0] is the bare name when the program was found on PATH; the executable's own path is not.
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return 3;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    util::append_json_string(line, argv[i]);
  }
  std::ofstream(self + ".args", std::ios::app) << line << '\n';
  std::ifstream out(self + ".stdout", std::ios::binary);
  if (out) std::cout << out.rdbuf();
  int status = 0;
  std::ifstream(self + ".status") >> status;
  return status;
}
