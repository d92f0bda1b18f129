#pragma once
// Marching-cubes lookup tables. Corner c of a cell sits at the offsets (x, y, z) of `CORNERS[c]`;
// edge e joins corners `EDGES[e]`. For a case (bit c set when corner c is inside), the edge table
// has bit e set when edge e crosses the surface, and the triangle table lists the triangles as
// edge triples, ended by −1.
#include <array>
#include <cstdint>

namespace mark {

using TriTable = std::array<std::array<std::int8_t, 16>, 256>;

inline constexpr std::array<std::array<std::uint8_t, 3>, 8> CORNERS{{
    {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1},
}};

inline constexpr std::array<std::array<std::uint8_t, 2>, 12> EDGES{{
    {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
}};

[[nodiscard]] const TriTable& tri_table();
[[nodiscard]] const std::array<std::uint16_t, 256>& edge_table();

}  // namespace mark
