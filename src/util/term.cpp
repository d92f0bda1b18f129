/*
 * Writes text for the terminal with every line escaped by one_line. Each write first flushes
 * standard output when writing to another stream, so that output on a shared terminal keeps its
 * order.
 */
#include "util/term.hpp"

#include "util/text.hpp"

namespace util {
namespace {

void write_all(std::FILE* to, std::string_view text) {
  if (to != stdout) std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

void put_line(std::FILE* to, std::string_view line) { write_all(to, one_line(line) + '\n'); }

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // A final line end adds no empty line: "a\nb\n" comes out as "a\nb\n".
    const std::size_t end = text.find('\n');
    out += one_line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

void put_text(std::FILE* to, std::string_view text) { write_all(to, terminal_text(text)); }

}  // namespace util
