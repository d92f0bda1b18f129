#pragma once
// The two built-in manuals: a short help page for people (--help) and the long machine manual
// for scripting agents (--help-ai). Both are fixed texts printed to standard output in one write.
#include <string>
#include <string_view>

namespace manual {

// The machine manual, ending with a line break.
[[nodiscard]] std::string_view machine_text();
// The help page, ending with a line break.
[[nodiscard]] std::string help_text();

void print();
void print_help();

}  // namespace manual
