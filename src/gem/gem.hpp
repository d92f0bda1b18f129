#pragma once
// The scene model: the flat knob record every render reads (`GemScene`), the tracer mesh with its
// BVH (`GemMesh`), the named Sellmeier glasses, and the first mesh builders (cube, icosphere and
// the rough-diamond generator).
//
// Vectors are GLM types; every record is a plain trivially-copyable value. Angles are radians,
// colours linear RGB, space y-up with the floor at `floor_y`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <glm/glm.hpp>

namespace gem {

// ---------------------------------------------------------------------------------------------
// Glass

// A named Sellmeier glass: n(λ)² = 1 + Σ b[i]·λ² / (λ² − c[i]), λ in micrometres, c in µm².
// The name is static text, so the record stays a plain value.
struct Glass {
  std::string_view name;
  glm::vec3 b{0.0f};
  glm::vec3 c{0.0f};
};

inline const Glass GLASS_DIAMOND{"diamond", {0.3306f, 4.3356f, 0.0f}, {0.030625f, 0.011236f, 100.0f}};
inline const Glass GLASS_N_BK7{
    "N-BK7", {1.0396122f, 0.23179235f, 1.0104694f}, {0.0060007f, 0.020017914f, 103.56065f}};
inline const Glass GLASS_N_SF11{
    "N-SF11", {1.737597f, 0.31374744f, 1.8987811f}, {0.013188707f, 0.062306814f, 155.2363f}};
inline const Glass GLASS_EMERALD{"emerald", {1.407f, 0.0f, 0.0f}, {0.016f, 10.0f, 100.0f}};
inline const Glass GLASS_STAGE{"stage", {0.3533f, 0.0f, 0.0f}, {0.09904f, 10.0f, 100.0f}};

// The five glasses in table order: diamond, N-BK7, N-SF11, emerald, stage.
[[nodiscard]] std::span<const Glass> glasses();

// The glass with exactly this name (case-sensitive), or nothing.
[[nodiscard]] std::optional<Glass> find_glass(std::string_view name);

// Refractive index at a wavelength in nanometres; the CPU twin of the shaders' `ior`.
[[nodiscard]] float ior(const Glass& glass, float wavelength_nm);

// ---------------------------------------------------------------------------------------------
// Knob record

// The geometry tier: 36 four-byte words in a fixed order. The geometry change key hashes these
// words raw and in order, so the layout is part of the contract (see the static_asserts below).
struct Params {
  std::uint32_t seed = 7;
  std::uint32_t subdiv = 6;
  glm::vec3 scale{1.0f, 1.18f, 0.92f};
  float base_noise = 0.08f;
  float pnorm = 1.42f;
  std::uint32_t trigons = 26;
  std::uint32_t cuts = 8;
  float cut_min = 0.68f;
  float cut_max = 0.9f;
  std::uint32_t scoops = 2;
  float scoop_depth_min = 0.1f;
  float scoop_depth_max = 0.2f;
  float striation = 1.0f;
  float frost = 0.0016f;
  float wave = 0.006f;
  float height = 2.3f;
  float spin = 0.0f;
  std::uint32_t tire_lugs = 15;
  float tire_block_w = 0.74f;
  float tire_block_h = 0.245f;
  float tire_chamfer = 0.24f;
  float avatar_gender = 0.45f;
  glm::vec3 avatar_skin{0.72f, 0.43f, 0.3f};
  glm::vec3 avatar_eyes{0.24f, 0.42f, 0.72f};
  glm::vec3 avatar_hair{0.22f, 0.46f, 0.95f};
  std::uint32_t avatar_hair_style = 0;
  std::uint32_t avatar_anim = 0;
  float avatar_anim_t = 0.0f;

  static constexpr std::size_t WORDS = 36;
  // The record as its 36 raw words, in declaration order.
  [[nodiscard]] std::array<std::uint32_t, WORDS> words() const;
};

// One rectangular softbox. All-zero radiance switches it off (it is not sent to the tracer).
struct Light {
  glm::vec3 pos{0.0f};
  glm::vec3 aim{0.0f};
  float half_w = 0.0f;
  float half_h = 0.0f;
  glm::vec3 radiance{0.0f};
};

// Orbit camera around `target`; yaw and pitch in radians, vertical field of view in radians.
struct OrbitCamera {
  glm::vec3 target{0.0f, 1.1f, 0.0f};
  float distance = 7.4f;
  float yaw = 1.5708f;  // the literal, not the f32 nearest to π/2
  float pitch = 0.07f;
  float fov_y = 0.38397244f;  // 22°
};

// Output size, samples per pixel and the look pipeline's bloom.
struct Render {
  std::uint32_t width = 1200;
  std::uint32_t height = 950;
  std::uint32_t samples = 1024;
  float bloom = 0.0f;
};

// The slatted shadow pattern of the set world's sun.
struct Gobo {
  glm::vec2 center{0.0f};  // x, z of the across-slat direction in the floor plane
  float freq = 0.0f;
  float duty = 0.5f;
  float blur = 0.1f;
  float warp = 0.0f;
  float pool_near = 0.0f;
  float pool_far = 1e9f;
};

// The matte paper-cyclorama world lit by one sun through a gobo; off by default.
struct SetWorld {
  glm::vec3 sun_dir{-0.7f, 0.66f, -0.3f};
  glm::vec3 sun_color{0.0f};
  float sun_softness = 0.05f;
  float sun_ambient = 0.0f;
  glm::vec3 floor_tint{0.0f};
  float floor_rough = 0.0f;
  float tooth = 0.0f;
  float tooth_scale = 1.0f;
  float mottle = 0.0f;
  float sky_mix = 1.0f;
  float gobo_depth = 1.0f;
  Gobo gobo{};
  bool on = false;
};

inline constexpr std::size_t LIGHT_COUNT = 4;
inline constexpr std::size_t CARD_COUNT = 7;

// The flat record of every render knob. `GemScene{}` is the studio default; `petrol()` the
// default with the petrol look. Plain value, copied freely.
struct GemScene {
  Params params{};
  std::array<Light, LIGHT_COUNT> lights{{
      {{-3.4f, 4.8f, 4.6f}, {0.0f, 1.1f, 0.0f}, 2.8f, 2.0f, {3.6f, 3.6f, 3.6f}},  // key
      {{4.4f, 2.1f, 2.2f}, {0.0f, 1.1f, 0.0f}, 2.2f, 1.6f, {4.4f, 4.4f, 4.4f}},   // fill
      {{0.7f, 5.4f, -1.8f}, {0.0f, 1.1f, 0.0f}, 1.5f, 1.1f, {2.6f, 2.6f, 2.6f}},  // rim
      {{0.0f, 9.0f, 0.0f}, {0.0f, 1.1f, 0.0f}, 0.1f, 0.1f, {0.0f, 0.0f, 0.0f}},   // top, off
  }};
  glm::vec4 decal_rect{0.0f};  // min x, min z, 1/width, 1/height; 1/width <= 0: no decal
  std::array<glm::vec4, CARD_COUNT> card_o{};  // origin xyz, emissive gain w
  std::array<glm::vec4, CARD_COUNT> card_u{};  // u edge xyz, 1/|edge|² w
  std::array<glm::vec4, CARD_COUNT> card_v{};  // v edge xyz, 1/|edge|² w
  glm::vec4 expl{0.0f};   // explosion centre xyz, radius w (0 = off)
  glm::vec4 expl2{0.0f};  // age, emission gain, ground burst, unused
  glm::vec4 haze{0.0f};   // colour xyz, density w (0 = off)
  Render render{};
  Glass glass = GLASS_DIAMOND;
  float decal_ink = 1.0f;
  glm::vec3 gem_absorb{0.0f};
  glm::vec3 gem_absorb_hi{0.0f};
  float gem_grad = 0.0f;
  float gem_grad_y0 = 0.0f;
  float gem_grad_y1 = 1.0f;
  float glass_rough = 0.0f;
  float glass_milk = 0.0f;
  float bg_backlit = 0.0f;
  OrbitCamera camera{};
  float floor_y = 0.0f;
  float floor_gloss = 400.0f;
  float floor_albedo = 0.012f;
  float exposure = 1.55f;
  float aperture = 0.0f;
  float focus = 7.4f;
  glm::vec3 env_tint{0.12f, 0.12f, 0.12f};
  glm::vec3 back_lo{0.0f};
  glm::vec3 back_hi{0.0f};
  float back_pow = 2.4f;
  float bg_vertical = 0.0f;
  float smoke_t = 0.0f;
  glm::vec3 metal_f0{0.9f, 0.9f, 0.92f};
  float metal_gloss = 900.0f;
  glm::vec3 grade_wb{0.93f, 1.0f, 1.1f};
  float grade_sat = 0.72f;
  float grade_black = 0.018f;
  float grade_vignette = 0.0f;
  float grade_grain = 0.0f;
  float grade_warm = 0.0f;
  float grade_glare = 0.0f;
  float grade_ca = 0.0f;
  float grade_glow = 0.0f;
  float grade_denoise = 0.0f;
  float grade_sharpen = 0.0f;
  std::uint32_t look_seed = 0;
  SetWorld set{};
  bool floor_on = true;
  bool shade_clay = false;
  // The backdrop (back_lo, back_hi) is a key for an alpha frame: only what the camera sees of it
  // straight on or through glass carries it; every other path sees the backdrop black. Not a
  // knob and not in the tracer's uniforms: the tracer compiles a keyed shader for it.
  bool keyed_backdrop = false;

  // The default record with the petrol look applied.
  [[nodiscard]] static GemScene petrol();
};

static_assert(std::is_trivially_copyable_v<GemScene>);
static_assert(sizeof(Params) == Params::WORDS * 4, "Params is exactly 36 four-byte words");
static_assert(offsetof(Params, scale) == 8 && offsetof(Params, trigons) == 28 &&
              offsetof(Params, spin) == 72 && offsetof(Params, tire_lugs) == 76 &&
              offsetof(Params, avatar_skin) == 96 && offsetof(Params, avatar_hair_style) == 132 &&
              offsetof(Params, avatar_anim_t) == 140);

// ---------------------------------------------------------------------------------------------
// Tracer mesh

// One BVH node, byte for byte the shader's `BvhNode` (std430, 32 bytes, little-endian).
// Inner node (count 0): `a` is the right child, the left child is the next node.
// Leaf (count 1..4): `a` is the first triangle of a contiguous run in `GemMesh::tris`.
struct BvhNode {
  glm::vec3 bmin{0.0f};
  std::uint32_t a = 0;
  glm::vec3 bmax{0.0f};
  std::uint32_t count = 0;
};
static_assert(sizeof(BvhNode) == 32 && std::is_trivially_copyable_v<BvhNode>);
static_assert(offsetof(BvhNode, bmin) == 0 && offsetof(BvhNode, a) == 12 &&
              offsetof(BvhNode, bmax) == 16 && offsetof(BvhNode, count) == 28);

// One imported material, byte for byte the shader's `PbrMat` (std430, three vec4 rows).
struct PbrMat {
  glm::vec4 albedo_metal{0.0f};  // base colour rgb, metallic
  glm::vec4 emis_rough{0.0f};    // emissive rgb (strength applied), roughness
  glm::vec4 tex_flags{0.0f};     // x = 1 when the base colour is the decal image; y, z, w = 0
};
static_assert(sizeof(PbrMat) == 48 && std::is_trivially_copyable_v<PbrMat>);
static_assert(offsetof(PbrMat, albedo_metal) == 0 && offsetof(PbrMat, emis_rough) == 16 &&
              offsetof(PbrMat, tex_flags) == 32);
static_assert(sizeof(glm::vec4) == 16 && sizeof(glm::uvec4) == 16, "mesh rows are 16-byte wire rows");

// Triangle material ids from this value upward index `GemMesh::pbr_mats`; below are built-ins.
inline constexpr std::uint32_t PBR_MAT_BASE = 64;

// The one mesh format the gem tracer draws. Invariants: every index in `tris` is below
// `verts.size()`; `norms` has one row per vertex; `tris` is in BVH leaf order; a triangle's
// geometric normal is cross(b − a, c − a) (counter-clockwise seen from outside).
struct GemMesh {
  std::vector<glm::vec4> verts;   // x, y, z, texture u
  std::vector<glm::vec4> norms;   // shading normal (unit or zero), texture v
  std::vector<glm::uvec4> tris;   // a, b, c, material id
  std::vector<BvhNode> nodes;     // node 0 is the root
  std::vector<PbrMat> pbr_mats;   // empty for procedural meshes
  glm::vec3 bmin{0.0f};
  glm::vec3 bmax{0.0f};
};

// Largest number of triangles in one BVH leaf.
inline constexpr std::uint32_t BVH_LEAF_MAX = 4;

// Builds the BVH over `tris` (median split on the widest centroid axis, at most 4 triangles per
// leaf, nodes in depth-first pre-order) and reorders `tris` into leaf order, rows kept whole.
// Every index must be below `verts.size()` (checked). An empty list gives one node with count 0
// and an inverted box.
[[nodiscard]] std::vector<BvhNode> build_bvh(std::span<const glm::vec3> verts, std::vector<glm::uvec4>& tris);

// One normal row per vector: the vector normalised, lane 4 = 0; a vector whose reciprocal
// length is not a positive finite number becomes (0, 0, 0, 0).
[[nodiscard]] std::vector<glm::vec4> pack_normals(std::span<const glm::vec3> normals);

// A tracer mesh from shared-vertex triangles: area-weighted vertex normals (on the side the
// winding gives), zero texture coordinates, the bounds and the BVH.
[[nodiscard]] GemMesh mesh_with_vertex_normals(std::vector<glm::vec3> positions, std::vector<glm::uvec4> tris);

// ---------------------------------------------------------------------------------------------
// First meshes

// The blank recipe's test cube: edge length `edge`, standing 0.005 above y = 0, turned by
// `angle_rad` about +Y, every triangle with material id `mat`. 24 vertices, 12 triangles.
[[nodiscard]] GemMesh cube(std::uint32_t mat, float edge, float angle_rad);

// The unit icosphere: positions on the unit sphere and counter-clockwise triangles.
struct Icosphere {
  std::vector<glm::vec3> positions;
  std::vector<glm::uvec3> tris;
};

// Subdivision steps above this are clamped: each step multiplies memory by four, and from 15
// steps the 32-bit vertex indices overflow.
inline constexpr std::uint32_t MAX_SUBDIV = 10;
// Ceiling of the stone's cuts, scoops and trigons each (more are clamped with a warning).
inline constexpr std::uint32_t MAX_STONE_FEATURES = 4096;

// `steps` subdivisions of the icosahedron (at most MAX_SUBDIV; more are clamped): 10·4ⁿ + 2
// vertices, 20·4ⁿ triangles. The 12 starting vertices keep their indices; new vertices are
// numbered in the order their edge is first met.
[[nodiscard]] Icosphere icosphere(std::uint32_t steps);

// ---------------------------------------------------------------------------------------------
// Rough diamond

// The surface style of one facet id of the rough diamond.
struct FacetStyle {
  glm::vec3 dir{0.0f};  // unit direction the bands run along
  float freq = 0.0f;
  float amp = 0.0f;
  std::uint32_t kind = 0;  // 0 none, 1 growth terraces, 2 ridges
  float phase = 0.0f;
};

// The generator's seeded random stream (a PCG-style step with an RXS-M-XS output).
struct GemRng {
  std::uint32_t state;
  explicit GemRng(std::uint32_t seed);
  std::uint32_t next_u32();
  float next_f32();  // the draw as the nearest f32 times 2⁻³², in [0, 1]
};

// Value noise in [−1, 1] on the integer lattice, trilinear with smoothstep easing.
[[nodiscard]] float vnoise(glm::vec3 p, std::uint32_t seed);

// Four octaves of `vnoise`: octave k at (p × freq) × m_k with seed + 131·k, weight 0.5^(k+1).
[[nodiscard]] float fbm(glm::vec3 p, float freq, std::uint32_t seed);

// Grows one rough, uncut diamond from `params` words 1 to 19. The same params always give a
// bit-identical mesh. Material id 0 everywhere, smooth normals, its BVH; bounds are the stone's
// box before the 0.005 lift and the spin. Never fails: a `subdiv` above MAX_SUBDIV is clamped
// with a warning, and a `pnorm` <= 0 or a flat stone still give finite vertices.
[[nodiscard]] GemMesh generate(const Params& params);

}  // namespace gem
