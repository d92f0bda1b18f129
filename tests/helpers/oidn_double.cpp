// Stand-in for the Open Image Denoise command-line tool. It takes its behaviour from the name it
// is started under (tests start it through a symlink named after the behaviour):
//   ok (or oidn_double)  out = in x 0.5 + 0.25, per float
//   index                out pixel i = (i, i + 0.25, i + 0.5), i counted in file order
//   crlf                 as ok, header lines ended by CR LF and a scale of "1.0"
//   extra                as ok, with bytes after the pixel data
//   chatter              as ok after a megabyte on each of standard output and error
//   short                as ok, with the pixel data one byte short
//   badheader            as ok, with a width one larger in the header
//   none                 exits 0 without writing
//   exit-N               exits with code N
//   kill                 killed by SIGKILL
// Every start appends its arguments and the octal mode of the input's folder to "{argv0}.log"
// and copies the input to "{argv0}.in.pfm". Exit 2: arguments not as the tool expects; exit 3:
// input not a little-endian colour PFM.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::string mode = fs::path(self).filename().string();
  if (mode.starts_with("oidn_double")) mode = "ok";

  std::string log;
  for (int i = 1; i < argc; ++i) log += std::string(argv[i]) + "\n";
  if (argc > 2) {
    struct stat st {};
    if (::stat(fs::path(argv[2]).parent_path().c_str(), &st) == 0)
      log += "dir-mode " + std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
             std::to_string(st.st_mode & 7) + "\n";
  }
  put(self + ".log", log, true);

  if (argc != 7 || std::strcmp(argv[1], "--hdr") != 0 || std::strcmp(argv[3], "-o") != 0 ||
      std::strcmp(argv[5], "-q") != 0 || std::strcmp(argv[6], "high") != 0 || !fs::path(argv[2]).is_absolute() ||
      !fs::path(argv[4]).is_absolute())
    return 2;

  if (mode.starts_with("exit-")) return std::stoi(mode.substr(5));
  if (mode == "kill") std::raise(SIGKILL);

  const std::string in = slurp(argv[2]);
  put(self + ".in.pfm", in);
  unsigned w = 0, h = 0;
  int header = 0;
  if (std::sscanf(in.c_str(), "PF\n%u %u\n-1.0\n%n", &w, &h, &header) != 2 || header == 0 ||
      in.size() != static_cast<std::size_t>(header) + std::size_t{w} * h * 12)
    return 3;
  if (mode == "none") return 0;

  if (mode == "chatter") {
    std::string noise(1 << 20, 'x');
    std::fwrite(noise.data(), 1, noise.size(), stdout);
    std::fwrite(noise.data(), 1, noise.size(), stderr);
    std::fflush(stdout);
  }

  std::vector<float> px(std::size_t{w} * h * 3);
  std::memcpy(px.data(), in.data() + header, px.size() * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    if (mode == "index")
      px[i] = static_cast<float>(i / 3) + 0.25f * static_cast<float>(i % 3);
    else
      px[i] = px[i] * 0.5f + 0.25f;
  }
  std::string data(px.size() * 4, '\0');
  std::memcpy(data.data(), px.data(), data.size());

  std::string head = "PF\n" + std::to_string(w) + " " + std::to_string(h) + "\n-1.0\n";
  if (mode == "crlf") head = "PF\r\n" + std::to_string(w) + " " + std::to_string(h) + "\r\n1.0\r\n";
  if (mode == "badheader") head = "PF\n" + std::to_string(w + 1) + " " + std::to_string(h) + "\n-1.0\n";
  if (mode == "short") data.pop_back();
  if (mode == "extra") data += "trailing bytes";
  put(argv[4], head + data);
  return 0;
}
