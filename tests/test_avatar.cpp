// The avatar: builder primitives, the bind mesh and its material counts, rigid joint binding,
// posing from the clips (and the direction the clips bend the limbs), export data, studio,
// registry rows and renders on the GPU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "avatar/avatar.hpp"
#include "avatar_rig/avatar_rig.hpp"
#include "gemtracer/gemtracer.hpp"
#include "scene/scene.hpp"
#include "support/same_bytes.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using avatar_rig::Clip;
using testing::HasSubstr;

using testsupport::same_bytes;

// Compares positions, normals, UVs and triangles byte for byte, so the cases that use it expect
// bit-identical builds (clamped knobs, export data against the bind mesh), not merely close ones.
bool same_mesh(const sweep::Mesh& a, const sweep::Mesh& b) {
  return same_bytes(a.positions, b.positions) && same_bytes(a.normals, b.normals) && same_bytes(a.uvs, b.uvs) &&
         same_bytes(a.tris, b.tris);
}

// Starts from the default scene's parameters and lets a captureless lambda change only the knobs
// under test. The plain function pointer is what lets those lambdas be passed.
gem::Params params_with(void (*edit)(gem::Params&)) {
  gem::Params p = gem::GemScene{}.params;
  edit(p);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Builder primitives

TEST(AvatarBuilder, PrimitiveSizes) {
  avatar::Builder b;
  // With 12 and 8 as the last two counts, the expected 168 triangles equals 12 × (2·8 − 2).
  b.ellipsoid({0, 0, 0}, {1, 2, 3}, avatar::Skin, 12, 8, util::quat_identity());
  EXPECT_EQ(b.mesh.tris.size(), 168u);
  // Resetting to an empty builder makes each primitive's triangle count stand alone rather than
  // add to the previous one.
  b = {};
  const std::vector<glm::vec3> rings(5, glm::vec3(1.0f, 0.3f, 0.2f));
  // Five rings and 20 sides give 4 bands × 20 × 2 = 160 triangles.
  b.loft(rings, avatar::Cloth, 20);
  EXPECT_EQ(b.mesh.tris.size(), 160u);
  for (std::size_t points : {6u, 7u}) {
    b = {};
    std::vector<glm::vec4> pts;
    // The points step down and out from y = 3. The fourth component is 1 for every point but the
    // last, which gets 0.
    for (std::size_t i = 0; i < points; ++i) pts.emplace_back(0.1f * i, 3.0f - 0.3f * i, 0.0f, i + 1 == points ? 0.0f : 1.0f);
    b.hair_curve(pts, {1, 0, 0}, avatar::Hair, 0.2f, 0.08f);
    // The counts differ by 120 per extra point: 610 = 5·120 + 10 and 730 = 6·120 + 10.
    EXPECT_EQ(b.mesh.tris.size(), points == 6 ? 610u : 730u);
    // No vertex is shared: each triangle owns its three positions, so the vertex count is exactly
    // three times the triangle count.
    EXPECT_EQ(b.mesh.positions.size(), 3 * b.mesh.tris.size());
  }
}

// The curve's tangent is +z. A reference along the tangent, in either direction, falls back to +x.
// A reference with a sideways part keeps only that part: (0, 1, 0.5) loses its z and starts the
// frame along +y.
TEST(AvatarBuilder, StrandFrameStartsFromTheReferenceOrFromX) {
  const std::vector<glm::vec4> pts{{0, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 2, 0}};
  for (const auto& [reference, start] : {std::pair{glm::vec3(0, 0, 1), glm::vec3(1, 0, 0)},
                                         std::pair{glm::vec3(0, 0, -2), glm::vec3(1, 0, 0)},
                                         std::pair{glm::vec3(0, 1, 0.5f), glm::vec3(0, 1, 0)}}) {
    avatar::Builder b;
    b.hair_curve(pts, reference, avatar::Hair, 0.25f, 0.1f);
    // The first vertex is ring 0, side 0: the root sample plus N₀ · width.
    const glm::vec3 p = b.mesh.positions[0];
    // The root sample is at the origin and the width argument is 0.25, so the first vertex is 0.25
    // times the start direction.
    EXPECT_NEAR(p.x, 0.25f * start.x, 1e-6f);
    EXPECT_NEAR(p.y, 0.25f * start.y, 1e-6f);
    EXPECT_NEAR(p.z, 0.0f, 1e-6f);
  }
}

TEST(AvatarBuilder, TriangleWindingFollowsTheNormals) {
  avatar::Builder b;
  // The first normal has length 2 on purpose, so the stored normal shows it is normalised to (0,
  // 0, −1).
  const avatar::Vertex a{{0, 0, 0}, {0, 0, -2}, {0, 0}}, v1{{1, 0, 0}, {0, 0, -1}, {1, 0}}, v2{{0, 1, 0}, {0, 0, -1}, {0, 1}};
  b.tri(avatar::Eyes, a, v1, v2);  // counter-clockwise seen from +z, normals toward −z: swapped
  // The fourth index carries the material as 64 plus its index (67 here). After the swap, slots 1
  // and 2 hold v2 and v1.
  EXPECT_EQ(b.mesh.tris[0], glm::uvec4(0, 1, 2, 67));
  EXPECT_EQ(b.mesh.positions[1], v2.position);
  EXPECT_EQ(b.mesh.uvs[1], v2.uv);
  EXPECT_EQ(b.mesh.normals[0], glm::vec3(0, 0, -1));
}

// Checks that the rotation carries y onto an arbitrary unit direction, gives the exact identity
// for equal vectors and gives a half turn for opposite ones.
TEST(AvatarBuilder, ShortestArc) {
  const auto rotate = [](glm::quat q, glm::vec3 v) { return q * v; };
  const glm::vec3 y(0, 1, 0), d = glm::normalize(glm::vec3(0.3f, -0.8f, 0.2f));
  const glm::vec3 got = rotate(avatar::shortest_arc(y, d), y);
  EXPECT_NEAR(glm::distance(got, d), 0.0f, 1e-6f);
  EXPECT_EQ(avatar::shortest_arc(y, y), util::quat_identity());
  const glm::quat half = avatar::shortest_arc(y, -y);
  EXPECT_NEAR(glm::distance(rotate(half, y), -y), 0.0f, 1e-6f);
  // A zero tolerance demands w exactly 0, the mark of a 180° rotation.
  EXPECT_NEAR(half.w, 0.0f, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Bind mesh

TEST(AvatarBind, CountsByMaterialForAnyKnobs) {
  // Hand sums over tables B, H1 and H2.
  constexpr std::size_t WANT[9] = {2536, 8164, 1320, 792, 504, 408, 160, 1412, 3410};
  // Gender at both ends and each hair style must leave every per-material count unchanged. The
  // nine wanted counts sum to 18706, and 3 × 18706 = 56118 vertices.
  const std::vector<gem::Params> cases{
      params_with([](gem::Params&) {}),
      params_with([](gem::Params& p) { p.avatar_gender = 1.0f; }),
      params_with([](gem::Params& p) { p.avatar_gender = -1.0f; }),
      params_with([](gem::Params& p) { p.avatar_hair_style = 1; }),
      params_with([](gem::Params& p) { p.avatar_hair_style = 2; }),
  };
  for (const gem::Params& p : cases) {
    const avatar::Bind bind = avatar::build_bind(p);
    ASSERT_EQ(bind.mesh.tris.size(), 18706u);
    ASSERT_EQ(bind.mesh.positions.size(), 56118u);
    EXPECT_EQ(bind.mesh.normals.size(), 56118u);
    EXPECT_EQ(bind.mesh.uvs.size(), 56118u);
    ASSERT_EQ(bind.materials.size(), 9u);
    std::size_t by[9] = {};
    for (const glm::uvec4& t : bind.mesh.tris) {
      // Material tags run from 64 to 72, one per material, so t.w − 64 indexes the nine slots.
      ASSERT_GE(t.w, 64u);
      ASSERT_LE(t.w, 72u);
      ++by[t.w - 64];
    }
    for (int m = 0; m < 9; ++m) EXPECT_EQ(by[m], WANT[m]) << avatar::MATERIAL_NAMES[m];
  }
}

// Gender is clamped to [−1, 1] (5 builds like 1 and −7 like −1). Hair style wraps modulo 3 (3
// builds like 0 and 4 like 1). The FALSE checks prove the knobs do change the mesh.
TEST(AvatarBind, KnobsWrapAndClamp) {
  const auto bind_of = [](float gender, std::uint32_t style) {
    gem::Params p = gem::GemScene{}.params;
    p.avatar_gender = gender;
    p.avatar_hair_style = style;
    return avatar::build_bind(p).mesh;
  };
  EXPECT_TRUE(same_mesh(bind_of(5.0f, 0), bind_of(1.0f, 0)));
  EXPECT_TRUE(same_mesh(bind_of(-7.0f, 0), bind_of(-1.0f, 0)));
  EXPECT_FALSE(same_mesh(bind_of(1.0f, 0), bind_of(-1.0f, 0)));
  EXPECT_TRUE(same_mesh(bind_of(0.45f, 3), bind_of(0.45f, 0)));
  EXPECT_TRUE(same_mesh(bind_of(0.45f, 4), bind_of(0.45f, 1)));
  EXPECT_FALSE(same_mesh(bind_of(0.45f, 1), bind_of(0.45f, 0)));
}

// Row 21 is one six-point strand (610 triangles, as in PrimitiveSizes). Style 0 reaches lowest,
// near y = 1.40, and style 2 stays highest, near 2.30.
TEST(AvatarBind, HairStyleSetsTheSideStrandLength) {
  for (const auto& [style, lowest] : {std::pair{0u, 1.40f}, std::pair{1u, 1.99f}, std::pair{2u, 2.30f}}) {
    gem::Params p = gem::GemScene{}.params;
    p.avatar_hair_style = style;
    // Each row record gives its table row, its side and its half-open triangle span [first_tri,
    // end_tri).
    const auto [bind, rows] = avatar::detail::build_bind_rows(p);
    const auto strand = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.row == 21; });
    ASSERT_NE(strand, rows.end());
    EXPECT_EQ(strand->end_tri - strand->first_tri, 610u);
    float lo = 1e9f;
    // Vertices are unshared, so triangle k owns positions 3k to 3k + 2.
    for (std::size_t v = 3 * strand->first_tri; v < 3 * strand->end_tri; ++v)
      lo = std::min(lo, bind.mesh.positions[v].y);
    EXPECT_NEAR(lo, lowest, 2e-3f) << "style " << style;
  }
}

// Rows 4–11 and 13–17 each appear twice, first on side −1 and then on side +1. Row 21 repeats six
// times and row 22 nine times. The last span ends at the final triangle, so the rows cover the
// whole mesh.
TEST(AvatarBind, RowsRunInTableOrderWithMirroredGroups) {
  const auto [bind, rows] = avatar::detail::build_bind_rows(gem::GemScene{}.params);
  std::vector<int> order;
  for (const auto& r : rows) order.push_back(r.row);
  const std::vector<int> want{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                              14, 15, 16, 17, 13, 14, 15, 16, 17, 18, 19, 20, 21, 21, 21, 21, 21, 21, 22, 22, 22,
                              22, 22, 22, 22, 22, 22};
  EXPECT_EQ(order, want);
  EXPECT_EQ(rows[3].side, -1.0f);
  EXPECT_EQ(rows[11].side, 1.0f);
  EXPECT_EQ(rows.back().end_tri, bind.mesh.tris.size());
  // The left upper arm (first side) lies at negative x, the right one at positive x.
  EXPECT_LT(bind.mesh.positions[3 * rows[3].first_tri].x, 0.0f);
  EXPECT_GT(bind.mesh.positions[3 * rows[11].first_tri].x, 0.0f);
}

// The face normal from the cross product must point the same way as the sum of the three vertex
// normals for every triangle, as tri() enforces by swapping.
TEST(AvatarBind, WindingAgreesWithNormalsAndEnds) {
  const avatar::Bind bind = avatar::build_bind(gem::GemScene{}.params);
  const auto& m = bind.mesh;
  std::size_t against = 0;
  for (const glm::uvec4& t : m.tris) {
    const glm::vec3 a = m.positions[t.x];
    const glm::vec3 face = glm::cross(m.positions[t.y] - a, m.positions[t.z] - a);
    against += glm::dot(face, m.normals[t.x] + m.normals[t.y] + m.normals[t.z]) < 0.0f;
  }
  EXPECT_EQ(against, 0u);
  // Tag 70 is the material with index 6.
  EXPECT_EQ(m.tris.front().w, 70u) << "the torso loft comes first";
  const glm::vec3 centre(0.025f, 3.42f, 0.045f);
  // The last ten triangles all start at the strand's root sample, matching the ten extra triangles
  // per curve seen in PrimitiveSizes.
  for (std::size_t t = m.tris.size() - 10; t < m.tris.size(); ++t) {
    const glm::uvec4 tri = m.tris[t];
    EXPECT_EQ(m.positions[tri.x], centre) << "root cap of the second top strand";
  }
  // The figure stands on the floor and faces −z.
  float lo = 1e9f, hi = -1e9f;
  for (const glm::vec3& p : m.positions) {
    lo = std::min(lo, p.y);
    hi = std::max(hi, p.y);
  }
  // The lowest vertex sits just below y = 0, within 1e-4 of −0.005.
  EXPECT_NEAR(lo, -0.005f, 1e-4f);
  EXPECT_NEAR(hi, 3.5f, 0.1f);
}

// Skin and eyes take their colours unchanged. Hair multiplies the knob per channel into (0.72,
// 0.78, 0.92), and FaceDark is 0.22 times the hair knob. Roughness lives in emis_rough.w.
TEST(AvatarBind, MaterialsFollowTheKnobs) {
  gem::Params p = gem::GemScene{}.params;
  p.avatar_skin = {0.9f, 0.1f, 0.2f};
  p.avatar_hair = {1.0f, 0.5f, 0.25f};
  p.avatar_eyes = {0.1f, 0.2f, 0.3f};
  const avatar::Bind bind = avatar::build_bind(p);
  const auto& mats = bind.materials;
  EXPECT_EQ(glm::vec3(mats[avatar::Skin].albedo_metal), p.avatar_skin);
  EXPECT_EQ(glm::vec3(mats[avatar::Hair].albedo_metal), glm::vec3(0.72f, 0.78f * 0.5f, 0.92f * 0.25f));
  EXPECT_EQ(glm::vec3(mats[avatar::Eyes].albedo_metal), p.avatar_eyes);
  EXPECT_EQ(glm::vec3(mats[avatar::FaceDark].albedo_metal), 0.22f * p.avatar_hair);
  EXPECT_EQ(mats[avatar::Cloth].emis_rough.w, 0.7f);
  EXPECT_EQ(mats[avatar::HairDark].emis_rough.w, 0.42f);
  // Every material has metal 0, no emission and zero texture flags.
  for (const gem::PbrMat& m : mats) {
    EXPECT_EQ(m.albedo_metal.w, 0.0f);
    EXPECT_EQ(glm::vec3(m.emis_rough), glm::vec3(0.0f));
    EXPECT_EQ(m.tex_flags, glm::vec4(0.0f));
  }
}

// ---------------------------------------------------------------------------------------------
// Joint binding and posing

TEST(AvatarSkin, DominantJointRules) {
  // Each case pins a boundary of the joint rules. The sign of x picks the side, and −0.0 counts as
  // the right. Cloth turns from chest to head between y 2.08 and 2.09, and from spine to chest
  // between 1.55 and 1.56. Skin turns from hips to upper arm and then forearm as |x| grows. Parts
  // 9 and 40, outside the nine materials, still map to a joint.
  const avatar_rig::Skeleton sk = avatar_rig::orvelle_skeleton(0);
  struct Case {
    std::uint32_t part;
    float x, y;
    const char* joint;
  };
  const Case cases[] = {
      {avatar::Hair, 0.3f, 0.1f, "head"},      {avatar::HairDark, -0.4f, 1.0f, "head"},
      {avatar::Skin, 0.2f, 1.0f, "hips"},      {avatar::Skin, -0.4f, 1.0f, "hand_l"},
      {avatar::Skin, 0.4f, 1.5f, "upperarm_r"}, {avatar::Skin, 0.6f, 1.5f, "forearm_r"},
      {avatar::Skin, 0.6f, 2.1f, "head"},      {avatar::Skin, 0.32f, 1.5f, "hips"},
      {avatar::Skin, 0.57f, 1.5f, "upperarm_r"}, {avatar::Skin, -0.5f, 1.16f, "upperarm_l"},
      {avatar::Pupil, 0.5f, 0.5f, "head"},     {avatar::Cloth, 0.0f, 2.08f, "chest"},
      {avatar::Cloth, 0.0f, 2.09f, "head"},    {avatar::Cloth, 0.1f, 1.56f, "chest"},
      {avatar::Cloth, 0.1f, 1.55f, "spine"},   {avatar::ClothDark, 0.1f, 1.06f, "hips"},
      {avatar::ClothDark, 0.1f, 1.05f, "thigh_r"}, {avatar::ClothDark, -0.1f, 0.62f, "shin_l"},
      {avatar::ClothDark, -0.1f, 0.2f, "foot_l"}, {avatar::ClothDark, -0.0f, 0.2f, "foot_r"},
      {9, 0.5f, 0.5f, "hips"},                 {40, -0.5f, 2.5f, "head"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sk.joints[avatar::dominant_joint(sk, c.part, c.x, c.y)].name, c.joint)
        << "part " << c.part << " at " << c.x << ", " << c.y;
}

// Sweeps parts 0–9 over a grid of x and y for all three styles. Every result must be a valid joint
// index, including where styles have fewer hair joints.
TEST(AvatarSkin, EveryRuleNamesAJointOfEverySkeleton) {
  for (std::uint32_t style = 0; style < 3; ++style) {
    const avatar_rig::Skeleton sk = avatar_rig::orvelle_skeleton(style);
    for (std::uint32_t part = 0; part < 10; ++part)
      for (float x : {-0.7f, -0.45f, -0.1f, 0.1f, 0.45f, 0.7f})
        for (float y : {0.1f, 0.4f, 0.9f, 1.1f, 1.3f, 1.6f, 2.5f})
          EXPECT_LT(avatar::dominant_joint(sk, part, x, y), sk.joints.size());
  }
}

// Posing with the rest pose must reproduce the bind positions to within 1e-6.
TEST(AvatarPose, RestPoseKeepsTheBindMeshAndClipsWrap) {
  const gem::Params p = gem::GemScene{}.params;
  const avatar::Bind bind = avatar::build_bind(p);
  const avatar_rig::Skeleton sk = avatar_rig::orvelle_skeleton(p.avatar_hair_style);
  const gem::GemMesh rest = avatar::pose_blockout(bind, sk, sk.rest_pose());
  ASSERT_EQ(rest.verts.size(), bind.mesh.positions.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < rest.verts.size(); ++i)
    worst = std::max(worst, glm::distance(glm::vec3(rest.verts[i]), bind.mesh.positions[i]));
  EXPECT_LE(worst, 1e-6f);
  EXPECT_EQ(rest.pbr_mats.size(), 9u);
  EXPECT_EQ(rest.tris.size(), 18706u);
  EXPECT_FALSE(rest.nodes.empty());

  const auto posed = [](std::uint32_t anim, float t) {
    gem::Params q = gem::GemScene{}.params;
    q.avatar_anim = anim;
    q.avatar_anim_t = t;
    return avatar::generate(q);
  };
  const auto same = [](const gem::GemMesh& a, const gem::GemMesh& b) {
    return same_bytes(a.verts, b.verts) && same_bytes(a.norms, b.norms) && same_bytes(a.tris, b.tris);
  };
  // The animation index wraps modulo the 14 clips: 14 poses like Idle and 15 like Walk. The FALSE
  // check confirms that Walk and Idle differ at t = 0.25.
  EXPECT_TRUE(same(posed(14, 0.3f), posed(0, 0.3f)));
  EXPECT_TRUE(same(posed(15, 0.3f), posed(1, 0.3f)));
  EXPECT_FALSE(same(posed(1, 0.25f), posed(0, 0.25f)));
}

// World position of a joint in a clip's pose.
glm::vec3 joint_at(const avatar_rig::Skeleton& sk, Clip::Id clip, float t, const char* name) {
  // Column 3 of a joint's world matrix is its world position.
  const auto world = sk.world_matrices(Clip{clip}.sample(t, sk));
  return glm::vec3(world[sk.id(name)][3]);
}

// The figure faces −z: limbs must bend toward the face, as people do.
TEST(AvatarPose, ClipsBendLimbsTowardTheFace) {
  const avatar_rig::Skeleton sk = avatar_rig::orvelle_skeleton(0);
  // Sit: thighs swing forward, knees ahead of the hips, feet below and behind the knees.
  for (const char* side : {"l", "r"}) {
    const std::string s(side);
    const glm::vec3 hip = joint_at(sk, Clip::Sit, 1.0f, ("thigh_" + s).c_str());
    const glm::vec3 knee = joint_at(sk, Clip::Sit, 1.0f, ("shin_" + s).c_str());
    const glm::vec3 foot = joint_at(sk, Clip::Sit, 1.0f, ("foot_" + s).c_str());
    // The figure faces −z, so a smaller z means further forward. The knee must lead the hip by
    // more than 0.4.
    EXPECT_LT(knee.z, hip.z - 0.4f) << side;
    EXPECT_LT(foot.y, knee.y - 0.3f) << side;
  }
  // Cast: both hands out in front of the chest.
  const glm::vec3 chest = joint_at(sk, Clip::Cast, 1.0f, "chest");
  // Both hands must be more than 0.3 ahead of the chest at the end of Cast.
  for (const char* hand : {"hand_l", "hand_r"}) EXPECT_LT(joint_at(sk, Clip::Cast, 1.0f, hand).z, chest.z - 0.3f) << hand;
  // Fish: the hands reach forward too.
  EXPECT_LT(joint_at(sk, Clip::Fish, 0.0f, "hand_r").z, chest.z - 0.2f);
  // Hello: the right arm rises out to the side, not across the chest.
  const glm::vec3 shoulder = joint_at(sk, Clip::Hello, 0.0f, "upperarm_r");
  const glm::vec3 elbow = joint_at(sk, Clip::Hello, 0.0f, "forearm_r");
  // The elbow must sit more than 0.2 further out on +x than the shoulder, and above it.
  EXPECT_GT(elbow.x, shoulder.x + 0.2f);
  EXPECT_GT(elbow.y, shoulder.y);
  // Walk and Jump: a bent knee puts the foot behind it.
  for (const auto& [clip, t] : {std::pair{Clip::Walk, 0.75f}, std::pair{Clip::Walk, 0.25f}, std::pair{Clip::Jump, 0.5f}}) {
    bool bent = false;
    for (const char* side : {"l", "r"}) {
      const std::string s(side);
      const glm::vec3 knee = joint_at(sk, clip, t, ("shin_" + s).c_str());
      const glm::vec3 foot = joint_at(sk, clip, t, ("foot_" + s).c_str());
      const glm::vec3 hip = joint_at(sk, clip, t, ("thigh_" + s).c_str());
      // Foot behind the line from hip to knee (+z side), never in front of it beyond the ankle's
      // own 0.03 forward offset.
      const glm::vec3 thigh_dir = glm::normalize(knee - hip);
      // Projects the foot onto the line through the knee along the thigh's direction. The z gap
      // from that point tells whether the shin folds back or forward.
      const glm::vec3 along = knee + thigh_dir * glm::dot(foot - knee, thigh_dir);
      // A foot ahead of the line by more than 0.035 fails. Being more than 0.05 behind counts as a
      // bend.
      EXPECT_GE(foot.z, along.z - 0.035f) << Clip{clip}.name() << " " << side;
      bent |= foot.z > along.z + 0.05f;
    }
    EXPECT_TRUE(bent) << Clip{clip}.name() << " bends a knee";
  }
}

// Export ignores the animation knobs: its mesh and materials must equal the unposed bind for every
// hair style.
TEST(AvatarExport, RigidBindingOfTheBindMesh) {
  for (std::uint32_t style : {0u, 1u, 2u}) {
    gem::Params p = gem::GemScene{}.params;
    p.avatar_hair_style = style;
    p.avatar_anim = 3;  // export data never poses
    p.avatar_anim_t = 0.5f;
    const avatar::ExportData data = avatar::export_data(p);
    const avatar::Bind bind = avatar::build_bind(p);
    EXPECT_TRUE(same_mesh(data.mesh, bind.mesh));
    ASSERT_EQ(data.materials.size(), 9u);
    EXPECT_EQ(std::memcmp(data.materials.data(), bind.materials.data(), 9 * sizeof(gem::PbrMat)), 0);
    EXPECT_EQ(data.skeleton.joints.size(), avatar_rig::orvelle_skeleton(style).joints.size());
    ASSERT_EQ(data.joints.size(), 56118u);
    ASSERT_EQ(data.weights.size(), 56118u);
    for (std::size_t v = 0; v < data.joints.size(); ++v) {
      // The binding is rigid. Each vertex has one joint with weight 1, and the other three joint
      // slots are 0.
      ASSERT_EQ(data.weights[v], glm::vec4(1, 0, 0, 0));
      ASSERT_LT(data.joints[v][0], data.skeleton.joints.size());
      ASSERT_EQ(data.joints[v][1] | data.joints[v][2] | data.joints[v][3], 0);
    }
    std::vector<bool> used(9, false);
    // Every one of the nine materials must appear in the exported triangles.
    for (const glm::uvec4& t : data.mesh.tris) used[t.w - 64] = true;
    EXPECT_EQ(std::count(used.begin(), used.end(), true), 9);
    // The hand vertices follow the hands, the hair the head.
    const auto& sk = data.skeleton;
    const glm::uvec4 first = data.mesh.tris.front();
    // The first triangle belongs to the torso loft. Its first vertex goes to chest above y = 1.55
    // and to spine otherwise, the same split as the cloth rule in DominantJointRules.
    EXPECT_EQ(sk.joints[data.joints[first.x][0]].name, data.mesh.positions[first.x].y > 1.55f ? "chest" : "spine");
    // The last vertex belongs to the final hair strand's root cap, so it binds to the head.
    EXPECT_EQ(sk.joints[data.joints.back()[0]].name, "head");
  }
}

// ---------------------------------------------------------------------------------------------
// Studio and registry

TEST(AvatarRecipe, StudioAndRegistryRows) {
  const gem::GemScene s = avatar::scene();
  EXPECT_EQ(s.render.width, 900u);
  EXPECT_EQ(s.render.height, 1100u);
  EXPECT_EQ(s.render.samples, 2048u);
  EXPECT_FALSE(s.floor_on);
  EXPECT_EQ(s.bg_vertical, 1.0f);
  EXPECT_EQ(s.camera.yaw, -1.42f);
  EXPECT_EQ(s.lights[3].radiance, glm::vec3(0.0f));
  EXPECT_EQ(s.lights[3].pos, glm::vec3(0.0f));
  EXPECT_EQ(s.params.avatar_gender, 0.45f);
  EXPECT_EQ(s.glass.name, gem::GemScene{}.glass.name);

  // The "avatar" recipe must parse, report itself built and return a scene byte-identical to
  // avatar::scene().
  const auto r = scene::Recipe::parse("avatar");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->built());
  gem::GemScene rs = r->scene();
  EXPECT_EQ(std::memcmp(&rs, &s, sizeof s), 0);
  // The decal query succeeds but holds false.
  const auto decal = r->decal();
  ASSERT_TRUE(decal);
  EXPECT_FALSE(*decal);
  rs.params.avatar_anim = 1;
  rs.params.avatar_anim_t = 0.25f;
  // Even with a clip set, the recipe's mesh must match avatar::generate on the same parameters.
  const auto mesh = r->mesh(rs, 8, 0.0f);
  ASSERT_TRUE(mesh) << mesh.error();
  const gem::GemMesh direct = avatar::generate(rs.params);
  EXPECT_TRUE(same_bytes(mesh->verts, direct.verts) && same_bytes(mesh->tris, direct.tris));
}

// ---------------------------------------------------------------------------------------------
// On the GPU

using testsupport::GpuTest;
using testsupport::must;

std::vector<float> render(gpu::Device& device, gpu::Queue& queue, const gem::GemScene& scene) {
  const gem::GemMesh mesh = avatar::generate(scene.params);
  // Traces a 36 × 44 image of the generated mesh, converges with 6 as its count, and reads back
  // the accumulated RGBA floats.
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 36, 44, mesh, nullptr));
  must(tracer.converge(device, queue, scene, 6));
  return must(tracer.readback_accum(device, queue));
}

TEST_F(GpuTest, AvatarMaterialsReachTheTracer) {
  gem::GemScene s = avatar::scene();
  // Zero aperture keeps the figure in focus, so the colour change is not blurred away.
  s.aperture = 0.0f;
  s.camera.distance = 5.0f;  // the figure fills more of 36 x 44
  s.params.avatar_skin = {0.9f, 0.05f, 0.05f};
  const auto red = render(device, queue, s);
  s.params.avatar_skin = {0.05f, 0.05f, 0.9f};
  const auto blue = render(device, queue, s);
  ASSERT_EQ(red.size(), 36u * 44 * 4);
  double red_minus_blue = 0.0;
  for (std::size_t px = 0; px < 36 * 44; ++px) {
    for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(red[px * 4 + c]) && std::isfinite(blue[px * 4 + c]));
    // Sums (R − B) of the red render minus (R − B) of the blue one over all pixels. A skin colour
    // that reaches the tracer makes this clearly positive.
    red_minus_blue += (red[px * 4] - red[px * 4 + 2]) - (blue[px * 4] - blue[px * 4 + 2]);
  }
  EXPECT_GT(red_minus_blue, 1.0) << "the skin colour shifts the figure's hue";
}

TEST_F(GpuTest, SceneFileOfTheAvatarRendersFromTheCommandLine) {
  testsupport::ScratchDir dir;
  // Renders the recipe's scene file into a scratch directory, with 8 as its count, at 36 × 44.
  const auto still = testsupport::render_recipe_scene(dir, "avatar", 8, 36, 44);
  EXPECT_EQ(still.image.width, 36u);
  EXPECT_EQ(still.image.height, 44u);
  // The threshold is an average above 20 per channel per pixel, 36 · 44 · 3 · 20 in total.
  EXPECT_GT(still.rgb_sum(), 36u * 44 * 3 * 20) << "not black";
}

}  // namespace
