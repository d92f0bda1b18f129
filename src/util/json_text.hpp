#pragma once
// JSON string literals for our writers: always valid JSON, whatever the bytes.
#include <string>
#include <string_view>

namespace util {

// Appends `s` as a quoted JSON string: '"' and '\' escaped, \b \t \n \f \r by name, other bytes
// below 0x20 as \u00XX, ill-formed UTF-8 as U+FFFD; everything else as it stands.
void append_json_string(std::string& out, std::string_view s);
[[nodiscard]] std::string json_string(std::string_view s);

// JSON text (as a writer dumped it, well-formed UTF-8) made safe for a terminal: DEL, the C1
// controls and the bidirectional controls, which JSON lets stand raw inside strings, written as
// \u escapes ("\u009b"). Every JSON reader reads the same value back; other text is unchanged.
[[nodiscard]] std::string json_for_terminal(std::string_view json);

}  // namespace util
