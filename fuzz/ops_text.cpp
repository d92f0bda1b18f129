// Op-graph text: any text gives an op list or one error line with its position; a list written
// back reads to the same list, and evaluates within its budget.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ops_check.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = ops::parse_ops(text);
  if (!list) {
    fuzz::check_error(list.error());
    return 0;
  }
  const std::string written = ops::write_ops(*list);
  // Non-finite numbers are written as null, which no reader takes back.
  if (written.find("null") == std::string::npos) {
    auto again = ops::parse_ops(written);
    fuzz::check(again.has_value(), "a written op list does not read back");
    fuzz::check(ops::write_ops(*again) == written, "a written op list reads back differently");
  }
  fuzz::eval_and_check(*list);
  return 0;
}
