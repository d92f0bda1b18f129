// The strict JSON reader: any text gives a tree or one error line ending in its position, and a
// tree it accepts is valid JSON to the tree library as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "util/json_reader.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = util::json::parse<nlohmann::json>(text);
  if (!tree) {
    fuzz::check_error(tree.error());
    fuzz::check(tree.error().find(" at line ") != std::string::npos, "error without a position: " + tree.error());
    return 0;
  }
  const std::string dumped = tree->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  fuzz::check(nlohmann::json::accept(dumped), "an accepted tree does not dump to valid JSON");
  return 0;
}
