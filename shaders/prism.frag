#version 460
// Glass by approximation: reflection of a simple sky plus three refracted channels, each with its
// own index, mixed by Schlick's Fresnel, a hard glint on edges, then Reinhard and a 1/2.2 power.
// The power is applied although the target is sRGB, which encodes again on store: the preview is
// deliberately lighter than a plain sRGB encode.
layout(set = 0, binding = 0) uniform PrismUniforms {
  mat4 view_proj;
  vec3 cam_pos;
  float _pad0;
  vec3 ior_rgb;
  float _pad1;
  vec3 light_dir;
  float _pad2;
} u;

layout(location = 0) in vec3 world;
layout(location = 1) in vec3 world_normal;
layout(location = 0) out vec4 color;

vec3 sample_env(vec3 dir) {
  float t = clamp(dir.y * 0.5 + 0.5, 0.0, 1.0);
  vec3 ground = vec3(0.05, 0.05, 0.07);
  vec3 sky = vec3(0.55, 0.62, 0.78);
  vec3 horizon = vec3(0.9, 0.88, 0.85);
  float band = smoothstep(0.45, 0.5, t) * (1.0 - smoothstep(0.5, 0.55, t));
  return mix(ground, sky, t) + horizon * band * 0.8;
}

void main() {
  vec3 n = normalize(world_normal);
  vec3 view = normalize(world - u.cam_pos);
  float cos_i = clamp(dot(-view, n), 0.0, 1.0);
  vec3 refl = sample_env(reflect(view, n));
  vec3 refr = vec3(sample_env(refract(view, n, 1.0 / u.ior_rgb.x)).r,
                   sample_env(refract(view, n, 1.0 / u.ior_rgb.y)).g,
                   sample_env(refract(view, n, 1.0 / u.ior_rgb.z)).b);
  float r0 = (1.0 - u.ior_rgb.y) / (1.0 + u.ior_rgb.y);
  r0 = r0 * r0;
  float f = r0 + (1.0 - r0) * pow(1.0 - cos_i, 5.0);
  vec3 c = mix(refr, refl, f);
  c += vec3(pow(max(dot(reflect(u.light_dir, n), -view), 0.0), 200.0));
  c = c / (c + 1.0);
  color = vec4(pow(c, vec3(1.0 / 2.2)), 1.0);
}
