// Op graphs from an already parsed tree (the form scene documents embed): any tree gives an op
// list or one error line, and a list evaluates within its budget.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ops_check.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json tree = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) return 0;
  auto list = ops::ops_from_tree(tree);
  if (!list) {
    fuzz::check_error(list.error());
    return 0;
  }
  fuzz::eval_and_check(*list);
  return 0;
}
