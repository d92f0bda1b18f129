// The avatar recipe: rigid skinning of the bind mesh, the posed tracer mesh, the GLB writer's
// export record and the avatar studio.
#include "avatar/avatar.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "gem/vecmath.hpp"
#include "import/import.hpp"

namespace avatar {
namespace {

// The joints a bind vertex can follow; sided ones come in (left, right) pairs.
enum class Follow : std::uint8_t { head, hips, chest, spine, hand, forearm, upperarm, thigh, shin, foot };

// Indexed by Follow. Empty entries are never looked up, because joint_name takes sided rules from
// SIDED_NAMES only.
constexpr std::array<std::string_view, 10> CENTRE_NAMES{"head", "hips", "chest", "spine", "", "", "", "", "", ""};
constexpr std::array<std::array<std::string_view, 2>, 10> SIDED_NAMES{{
    {"", ""}, {"", ""}, {"", ""}, {"", ""},
    {"hand_l", "hand_r"}, {"forearm_l", "forearm_r"}, {"upperarm_l", "upperarm_r"},
    {"thigh_l", "thigh_r"}, {"shin_l", "shin_r"}, {"foot_l", "foot_r"},
}};

// Relies on the enum order: every rule from hand onward has a left and a right joint.
bool sided(Follow f) { return f >= Follow::hand; }

// The first rule that applies, in order; comparisons strict as written.
Follow follow(std::uint32_t part, float x, float y) {
  // Hair follows the head at any height.
  if (part == Hair || part == HairDark) return Follow::head;
  // Above y 2.08, every other part follows the head too.
  if (y > 2.08f) return Follow::head;
  // Ids past HairDark fall back to the hips.
  if (part > HairDark) return Follow::hips;
  if (part == EyeWhite || part == Eyes || part == Pupil || part == FaceDark) return Follow::head;
  if (part == Skin) {
    // Skin within |x| ≤ 0.32 follows the hips; farther out it is arm. Below y 1.16 it is hand,
    // beyond |x| 0.57 it is forearm (the elbow sits at 0.62), else upper arm.
    if (std::fabs(x) <= 0.32f) return Follow::hips;
    if (y < 1.16f) return Follow::hand;
    if (std::fabs(x) > 0.57f) return Follow::forearm;
    return Follow::upperarm;
  }
  if (part == Cloth) return y > 1.55f ? Follow::chest : Follow::spine;
  // Only ClothDark reaches here. Example: the knee at y 0.68 goes to the thigh, and the foot
  // ellipsoid at y 0.1 to the foot.
  if (y > 1.05f) return Follow::hips;
  if (y > 0.62f) return Follow::thigh;
  if (y > 0.2f) return Follow::shin;
  return Follow::foot;
}

// "l" only for x < 0: −0.0 and 0 are the right side.
std::size_t side_of(float x) { return x < 0.0f ? 0 : 1; }

std::string_view joint_name(Follow f, float x) {
  const auto i = static_cast<std::size_t>(f);
  return sided(f) ? SIDED_NAMES[i][side_of(x)] : CENTRE_NAMES[i];
}

// The joint index of every (rule, side), looked up once per skeleton.
struct JointTable {
  // The row is the Follow rule and the column the side (0 left, 1 right); centred rules hold the
  // same joint in both columns.
  std::array<std::array<std::size_t, 2>, 10> index{};
  explicit JointTable(const avatar_rig::Skeleton& skeleton) {
    for (std::size_t f = 0; f < index.size(); ++f)
      for (std::size_t side = 0; side < 2; ++side)
        index[f][side] = skeleton.id(joint_name(static_cast<Follow>(f), side == 0 ? -1.0f : 1.0f));
  }
  // Gives the same joint as dominant_joint, without a name lookup per vertex.
  [[nodiscard]] std::size_t of(std::uint32_t part, float x, float y) const {
    return index[static_cast<std::size_t>(follow(part, x, y))][side_of(x)];
  }
};

}  // namespace

std::size_t dominant_joint(const avatar_rig::Skeleton& skeleton, std::uint32_t part, float x, float y) {
  return skeleton.id(joint_name(follow(part, x, y), x));
}

gem::GemMesh pose_blockout(const Bind& bind, const avatar_rig::Skeleton& skeleton,
                           std::span<const avatar_rig::LocalTransform> pose) {
  const std::vector<glm::mat4> rest = skeleton.world_matrices(skeleton.rest_pose());
  const std::vector<glm::mat4> posed = skeleton.world_matrices(pose);
  // Only joints present in both matrix lists get a skin matrix.
  const std::size_t count = std::min(rest.size(), posed.size());
  std::vector<glm::mat4> skin(count);
  std::vector<glm::mat3> turn(count);
  for (std::size_t j = 0; j < count; ++j) {
    // Undoes the rest placement, then applies the posed one; in the rest pose this is the
    // identity.
    skin[j] = posed[j] * glm::inverse(rest[j]);
    turn[j] = glm::mat3(skin[j]);
  }
  const JointTable joints(skeleton);

  import::Imported model;
  model.positions = bind.mesh.positions;
  model.normals = bind.mesh.normals;
  model.uvs = bind.mesh.uvs;
  model.tris = bind.mesh.tris;
  model.materials = bind.materials;
  // Every vertex belongs to one triangle, so each moves once, from its bind position.
  for (const glm::uvec4& t : bind.mesh.tris)
    for (const std::uint32_t v : {t.x, t.y, t.z}) {
      const glm::vec3 p = bind.mesh.positions[v];
      // The material index is the id lane minus the base.
      const std::size_t j = joints.of(t.w - gem::PBR_MAT_BASE, p.x, p.y);
      model.positions[v] = glm::vec3(skin[j] * glm::vec4(p, 1.0f));
      // Normals use the upper 3×3 of the same matrix and are renormalised.
      model.normals[v] = gem::detail::normalize_or_zero(turn[j] * bind.mesh.normals[v]);
    }
  return std::move(model).into_gem_mesh();
}

gem::GemMesh generate(const gem::Params& params) {
  const Bind bind = build_bind(params);
  const avatar_rig::Skeleton skeleton = avatar_rig::orvelle_skeleton(params.avatar_hair_style);
  // Any anim value wraps into the clip list.
  const avatar_rig::Clip clip = avatar_rig::Clip::all()[params.avatar_anim % avatar_rig::Clip::kCount];
  const std::vector<avatar_rig::LocalTransform> pose = clip.sample(params.avatar_anim_t, skeleton);
  return pose_blockout(bind, skeleton, pose);
}

ExportData export_data(const gem::Params& params) {
  Bind bind = build_bind(params);
  ExportData data;
  data.skeleton = avatar_rig::orvelle_skeleton(params.avatar_hair_style);
  const JointTable joints(data.skeleton);
  const std::size_t n = bind.mesh.positions.size();
  // These zeros are placeholders. The loop overwrites every vertex a triangle uses, which in the
  // builder's output is every vertex.
  data.joints.assign(n, {0, 0, 0, 0});
  data.weights.assign(n, glm::vec4(0.0f));
  for (const glm::uvec4& t : bind.mesh.tris)
    for (const std::uint32_t v : {t.x, t.y, t.z}) {
      const glm::vec3 p = bind.mesh.positions[v];
      // The joint index is narrowed to 16 bits to fit the export record.
      data.joints[v] = {static_cast<std::uint16_t>(joints.of(t.w - gem::PBR_MAT_BASE, p.x, p.y)), 0, 0, 0};
      data.weights[v] = {1.0f, 0.0f, 0.0f, 0.0f};
    }
  data.mesh = std::move(bind.mesh);
  data.materials = std::move(bind.materials);
  return data;
}

gem::GemScene scene() {
  gem::GemScene s{};
  // All three active lights point at this aim point.
  const glm::vec3 aim(0.0f, 1.8f, 0.0f);
  s.lights[0] = {{-3.2f, 6.0f, -4.0f}, aim, 2.2f, 2.6f, {4.2f, 4.0f, 3.8f}};
  s.lights[1] = {{3.8f, 3.8f, 1.6f}, aim, 1.5f, 2.2f, {1.0f, 1.4f, 2.6f}};
  s.lights[2] = {{0.0f, 5.4f, 4.2f}, aim, 2.0f, 1.2f, {1.3f, 0.9f, 1.8f}};
  // The fourth light slot has zero intensity and colour.
  s.lights[3] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}};  // off
  s.camera.target = {0.0f, 1.68f, 0.0f};
  s.camera.distance = 8.2f;
  // The focus distance equals the camera distance.
  s.focus = 8.2f;
  s.camera.yaw = -1.42f;
  s.camera.pitch = 0.055f;
  s.camera.fov_y = 0.43633232f;  // 25°
  s.aperture = 0.008f;
  s.floor_gloss = 26.0f;
  s.floor_albedo = 0.1f;
  s.floor_on = false;
  s.env_tint = {0.16f, 0.19f, 0.28f};
  s.back_lo = {0.16f, 0.09f, 0.19f};
  s.back_hi = {0.17f, 0.24f, 0.42f};
  s.bg_vertical = 1.0f;
  s.render.width = 900;
  s.render.height = 1100;
  s.render.samples = 2048;
  return s;
}

}  // namespace avatar
