#version 460
// Samples the graded frame, stretched over the window.
layout(set = 0, binding = 0) uniform texture2D frame_tex;
layout(set = 0, binding = 1) uniform sampler frame_sampler;
layout(location = 0) in vec2 frame_uv;
layout(location = 0) out vec4 color;

void main() { color = texture(sampler2D(frame_tex, frame_sampler), frame_uv); }
