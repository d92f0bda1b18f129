#version 460
// The raster preview's glass: positions to clip space, world position and normal passed on.
layout(set = 0, binding = 0) uniform PrismUniforms {
  mat4 view_proj;
  vec3 cam_pos;
  float _pad0;
  vec3 ior_rgb;
  float _pad1;
  vec3 light_dir;
  float _pad2;
} u;

layout(location = 0) in vec3 pos;
layout(location = 1) in vec3 normal;
layout(location = 0) out vec3 world;
layout(location = 1) out vec3 world_normal;

void main() {
  world = pos;
  world_normal = normalize(normal);
  gl_Position = u.view_proj * vec4(pos, 1.0);
}
