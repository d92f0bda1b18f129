#pragma once
// JSON string literals for our writers: always valid JSON, whatever the bytes.
#include <string>
#include <string_view>

namespace util {

// Appends `s` as a quoted JSON string: '"' and '\' escaped, \b \t \n \f \r by name, other bytes
// below 0x20 as \u00XX, ill-formed UTF-8 as U+FFFD; everything else as it stands.
void append_json_string(std::string& out, std::string_view s);
[[nodiscard]] std::string json_string(std::string_view s);

}  // namespace util
