#version 460
// The viewport's blit: one triangle that covers the whole target. The texture coordinate puts
// the frame's first row at the top of the window.
layout(location = 0) out vec2 frame_uv;

void main() {
  uint i = uint(gl_VertexIndex);
  float u = float((i << 1u) & 2u);
  float v = float(i & 2u);
  gl_Position = vec4(2.0 * u - 1.0, 2.0 * v - 1.0, 0.0, 1.0);
  frame_uv = vec2(u, 1.0 - v);
}
