// Mesh records read by the gem tracer (std430 storage rows), shared byte for byte with
// gem::BvhNode (32 bytes) and gem::PbrMat (48 bytes) on the host.

// Inner node: count = 0, left child = own index + 1, right child = a.
// Leaf: triangles a .. a + count - 1.
struct BvhNode {
  vec3 bmin;
  uint a;
  vec3 bmax;
  uint count;
};

// An imported material, selected by material ids from 64 upward.
struct PbrMat {
  vec4 albedo_metal;  // base colour rgb, metallic
  vec4 emis_rough;    // emission rgb (strength applied), roughness
  vec4 tex_flags;     // x = 1: base colour is multiplied by the decal texture at the hit's uv
};
