#pragma once
// Lines for the person at the terminal. Whatever a line quotes from a file (a name, a path, a
// message about it) is escaped on the way out with util::one_line, so that no file can move the
// cursor, retitle the window, reorder the line or split one message into two. The log passes its
// messages through the same escape (logging/logging.hpp); these are the program's direct writes.
#include <cstdio>
#include <string>
#include <string_view>

namespace util {

// Writes `line` escaped, then a line end, to `to` and flushes it. Standard output is flushed
// first when `to` is another stream, so that the two keep their order on a shared terminal.
void put_line(std::FILE* to, std::string_view line);

// A block of lines for the terminal: each line between line ends escaped as put_line does, the
// line ends themselves kept. A caller that quotes file text inside such a block escapes it with
// one_line first, so that a line end in a name cannot pass for one of the block's own.
[[nodiscard]] std::string terminal_text(std::string_view text);
// Writes terminal_text(text) to `to` and flushes it, standard output first as put_line does.
void put_text(std::FILE* to, std::string_view text);

}  // namespace util
