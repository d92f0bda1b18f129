// Makes a seed corpus from test sources: every raw string literal (R"(...)" or R"d(...)d") in the
// given files becomes one seed file in the output folder, named by its position.
//   fuzz_seeds OUT_DIR TEST_FILE...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR TEST_FILE...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  int made = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz_seeds: cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string stem = std::filesystem::path(argv[i]).stem().string();
    for (std::size_t at = text.find("R\""); at != std::string::npos; at = text.find("R\"", at + 2)) {
      const std::size_t open = text.find('(', at + 2);
      if (open == std::string::npos || open - at - 2 > 16) continue;
      const std::string close = ")" + text.substr(at + 2, open - at - 2) + "\"";
      const std::size_t end = text.find(close, open + 1);
      if (end == std::string::npos) break;
      std::ofstream(out / (stem + "_" + std::to_string(at)), std::ios::binary)
          << text.substr(open + 1, end - open - 1);
      ++made;
      at = end;
    }
  }
  std::printf("fuzz_seeds: %d seeds in %s\n", made, out.c_str());
  return 0;
}
