// Optics shared by every tracer: a well-defined smoothstep, the exact Fresnel term of a
// dielectric, an orthonormal frame about a direction and a finiteness test.

// smoothstep as the shading code means it: defined for e0 > e1 too (a falling ramp), which the
// built-in leaves undefined.
float smooth_step(float e0, float e1, float x) {
  float t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// A NaN or infinity in any lane (checked on the bits, so no optimiser can fold it away).
bool non_finite(vec3 v) {
  uvec3 e = floatBitsToUint(v) & 0x7f800000u;
  return any(equal(e, uvec3(0x7f800000u)));
}

// Exact unpolarised Fresnel reflectance; 1 under total internal reflection.
float fresnel_dielectric(float cos_i, float eta_i, float eta_t) {
  float s = eta_i / eta_t * sqrt(max(0.0, 1.0 - cos_i * cos_i));
  if (s >= 1.0) return 1.0;
  float cos_t = sqrt(max(0.0, 1.0 - s * s));
  float rs = (eta_i * cos_i - eta_t * cos_t) / (eta_i * cos_i + eta_t * cos_t);
  float rp = (eta_i * cos_t - eta_t * cos_i) / (eta_i * cos_t + eta_t * cos_i);
  return (rs * rs + rp * rp) / 2.0;
}

// Orthonormal frame whose local +z is n: local (x, y, z) maps to t x + b y + n z.
mat3 basis(vec3 n) {
  vec3 a = abs(n.x) > 0.9 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
  vec3 t = normalize(cross(a, n));
  vec3 b = cross(n, t);
  return mat3(t, b, n);
}
