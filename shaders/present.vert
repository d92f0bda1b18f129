#version 460
// The present pass's vertex stage: one full-screen triangle without a vertex buffer. Written in
// WebGPU's clip space (y up); the GPU layer flips the viewport. uv (0, 0) is the top-left corner.
layout(location = 0) out vec2 uv;

void main() {
  float x = float((gl_VertexIndex << 1) & 2);
  float y = float(gl_VertexIndex & 2);
  uv = vec2(x, y);
  gl_Position = vec4(2.0 * x - 1.0, 1.0 - 2.0 * y, 0.0, 1.0);
}
