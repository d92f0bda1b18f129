// Boolean op against OpenSCAD. Each case is written as an op graph and as matching OpenSCAD
// source (its $fn polygons start at angle 0, like Cylinder) into $TMPDIR/korvane-bench-boolean.
// Timed: ops::eval on this thread (median of 5) and `openscad -o out.stl case.scad` (median of 5
// minus the median of a one-cube run, killed after 300 s as "timeout"). The volumes must agree
// within 1e-3 (relative); each case prints one line with both times and their ratio.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glm/geometric.hpp>

#include "ops/ops.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr auto kOpenscadLimit = std::chrono::seconds(300);

struct Case {
  std::string name;
  ops::OpList ops;
  std::string scad;
};

ops::Op moved(float x, float y, float z, ops::Op op) { return ops::Transform{{x, y, z}, {0, 0, 0}, 1.0f, {std::move(op)}}; }

// A 2N x 2N x 1 plate minus an N x N grid of 32-sided cylinders, one in the middle of each
// 2 x 2 cell, poking through both faces.
Case plate(int n) {
  const auto h = static_cast<float>(n);
  ops::OpList holes;
  std::string scad_holes;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const float x = -h + 1.0f + 2.0f * i, y = -h + 1.0f + 2.0f * j;
      holes.push_back(moved(x, y, 0, ops::Cylinder{32, 1, 0.5f, 2.0f, 1}));
      scad_holes += fmt::format("  translate([{}, {}, 0]) cylinder(r = 0.5, h = 2, center = true, $fn = 32);\n", x, y);
    }
  ops::OpList slab{ops::Extrude{{{-h, -h}, {h, -h}, {h, h}, {-h, h}}, -0.5f, 0.5f, 0.0f, 0}};
  return {fmt::format("plate-{}x{}-minus-{}-cylinders", 2 * n, 2 * n, n * n), {ops::Boolean{"difference", slab, holes}},
          fmt::format("difference() {{\n  cube([{}, {}, 1], center = true);\n{}}}\n", 2 * n, 2 * n, scad_holes)};
}

// Sixteen radius-1 cylinders on a circle of radius 1.5, each overlapping its neighbours.
Case ring_union() {
  ops::Op acc = moved(1.5f, 0, 0, ops::Cylinder{32, 1, 1.0f, 2.0f, 0});
  std::string scad = "union() {\n";
  for (int k = 0; k < 16; ++k) {
    const float a = 6.2831855f * static_cast<float>(k) / 16.0f;
    const float x = 1.5f * std::cos(a), y = 1.5f * std::sin(a);
    ops::Op one = moved(x, y, 0, ops::Cylinder{32, 1, 1.0f, 2.0f, 0});
    if (k > 0) acc = ops::Boolean{"union", {std::move(acc)}, {std::move(one)}};
    scad += fmt::format("  translate([{}, {}, 0]) cylinder(r = 1, h = 2, center = true, $fn = 32);\n", x, y);
  }
  return {"union-of-16-cylinders", {std::move(acc)}, scad + "}\n"};
}

// Three cubes of edge 2, each turned 30 degrees about one axis, intersected.
Case turned_cubes() {
  const auto turned = [](float rx, float ry, float rz) -> ops::Op {
    return ops::Transform{{0, 0, 0}, {rx, ry, rz}, 1.0f, {ops::Cube{2.0f, 0}}};
  };
  ops::Op two = ops::Boolean{"intersect", {turned(30, 0, 0)}, {turned(0, 30, 0)}};
  return {"intersection-of-3-turned-cubes", {ops::Boolean{"intersect", {std::move(two)}, {turned(0, 0, 30)}}},
          "intersection() {\n  rotate([30, 0, 0]) cube(2, center = true);\n  rotate([0, 30, 0]) cube(2, center = true);\n"
          "  rotate([0, 0, 30]) cube(2, center = true);\n}\n"};
}

double volume(const ops::Mesh& m) {
  double v = 0.0;
  for (const glm::uvec4& t : m.tris) {
    const glm::dvec3 a(m.positions[t.x]), b(m.positions[t.y]), c(m.positions[t.z]);
    v += glm::dot(a, glm::cross(b, c));
  }
  return v / 6.0;
}

// The volume enclosed by an ASCII STL file's facets, or nothing when it cannot be read.
std::optional<double> stl_volume(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string word;
  std::vector<glm::dvec3> corners;
  double v = 0.0;
  while (in >> word) {
    if (word != "vertex") continue;
    glm::dvec3 p;
    if (!(in >> p.x >> p.y >> p.z)) return std::nullopt;
    corners.push_back(p);
    if (corners.size() == 3) {
      v += glm::dot(corners[0], glm::cross(corners[1], corners[2]));
      corners.clear();
    }
  }
  return v / 6.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One figure line, flushed at once: the openscad runs take minutes.
template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One openscad run in seconds; nothing when it failed or ran past the limit (then it is killed).
std::optional<double> openscad_once(const fs::path& scad, const fs::path& stl, bool& timed_out) {
  util::Command cmd{"openscad", {"-o", stl.string(), scad.string()}, {}, {}, {}, {}};
  const auto start = Clock::now();
  auto child = util::spawn(cmd);
  if (!child) return std::nullopt;
  while (true) {
    auto status = child->try_wait();
    if (!status) return std::nullopt;
    if (*status) return (*status)->success() ? std::optional(seconds_since(start)) : std::nullopt;
    if (Clock::now() - start > kOpenscadLimit) {
      ::kill(child->pid(), SIGKILL);
      (void)child->wait();
      timed_out = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Median of kRuns openscad runs; "timeout" or "failed" in `why` when there is none.
std::optional<double> openscad_median(const fs::path& scad, const fs::path& stl, std::string& why) {
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    bool timed_out = false;
    auto t = openscad_once(scad, stl, timed_out);
    if (!t) {
      why = timed_out ? "timeout" : "failed";
      return std::nullopt;
    }
    times.push_back(*t);
  }
  return median(times);
}

bool openscad_installed() {
  util::Command cmd{"openscad", {"--version"}, {}, {}, {}, {}};
  auto status = util::run(cmd);
  return status && status->success();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "korvane-bench-boolean";
  fs::create_directories(dir);
  std::vector<Case> cases;
  for (const int n : {2, 4, 8, 16}) cases.push_back(plate(n));
  cases.push_back(ring_union());
  cases.push_back(turned_cubes());

  const bool scad = openscad_installed();
  double startup = 0.0;
  if (!scad) {
    line("openscad: not installed\n");
  } else {
    std::ofstream(dir / "one-cube.scad") << "cube(1);\n";
    std::string why;
    startup = openscad_median(dir / "one-cube.scad", dir / "one-cube.stl", why).value_or(0.0);
    line("openscad startup (one cube): {:.3f} s\n", startup);
  }
  line("files: {}\n", dir.string());

  for (const Case& c : cases) {
    std::ofstream(dir / (c.name + ".ops.json")) << ops::write_ops(c.ops) << '\n';
    std::ofstream(dir / (c.name + ".scad")) << c.scad;
    std::vector<double> times;
    ops::Mesh mesh;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = Clock::now();
      auto result = ops::eval(c.ops);
      times.push_back(seconds_since(start));
      if (!result) {
        line("{}: korvane failed: {}\n", c.name, result.error());
        return 1;
      }
      mesh = std::move(*result);
    }
    const double ours = median(times);
    const double our_volume = volume(mesh);
    if (!scad) {
      line("{}: korvane {:.4f} s, {} triangles, volume {:.6f}\n", c.name, ours, mesh.tris.size(), our_volume);
      continue;
    }
    std::string why;
    const fs::path stl = dir / (c.name + ".stl");
    const auto theirs = openscad_median(dir / (c.name + ".scad"), stl, why);
    if (!theirs) {
      line("{}: korvane {:.4f} s, openscad {}\n", c.name, ours, why);
      continue;
    }
    const double net = std::max(*theirs - startup, 1e-6);
    const auto their_volume = stl_volume(stl);
    const bool agree = their_volume && std::abs(*their_volume - our_volume) <= 1e-3 * std::abs(*their_volume);
    line("{}: korvane {:.4f} s, openscad {:.4f} s, ratio {:.1f}x, volume {:.6f} vs {:.6f} {}\n", c.name, ours, net,
               net / ours, our_volume, their_volume.value_or(NAN), agree ? "agree" : "DISAGREE");
  }
  return 0;
}
