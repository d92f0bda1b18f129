#version 460
// The present pass's fragment stage: the accumulation's nearest texel, averaged, exposed × 3 and
// tonemapped with the ACES filmic fit. No gamma: the target is an sRGB format, which encodes on
// store. The accumulation is bound read-only with its format (the CPU driver cannot read a
// format-less storage image).
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0, rgba32f) readonly uniform image2D accum;

vec3 aces_fit(vec3 x) {
  return clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
}

void main() {
  ivec2 dims = imageSize(accum);
  ivec2 texel = min(ivec2(uv * vec2(dims)), dims - 1);
  vec4 a = imageLoad(accum, texel);
  vec3 c = a.rgb / max(a.a, 1.0);
  colour = vec4(aces_fit(c * 3.0), 1.0);
}
