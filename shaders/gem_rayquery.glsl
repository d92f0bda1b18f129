// Ray-query form of hit_mesh, spliced by the host in place of the software traversal when the
// device offers ray queries (the host also adds "#extension GL_EXT_ray_query : require" after
// the #version line). Same arguments and result as the software form, and the shadow query
// mesh_occluded.
layout(set = 0, binding = 12) uniform accelerationStructureEXT tlas;

MeshHit hit_mesh(vec3 ro, vec3 rd, float tmax_in) {
  rayQueryEXT rq;
  // Flags 0: no face culling, glass needs back-face hits. The one geometry is opaque, so a
  // single proceed yields the closest hit.
  rayQueryInitializeEXT(rq, tlas, 0u, 0xFFu, ro, EPS, rd, tmax_in);
  rayQueryProceedEXT(rq);
  if (rayQueryGetIntersectionTypeEXT(rq, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
    return mesh_miss(tmax_in);
  }
  // The index buffer was built in triangle order: the primitive index is the triangle index.
  uint k = uint(rayQueryGetIntersectionPrimitiveIndexEXT(rq, true));
  uvec4 tri = tris[k];
  vec3 a = verts[tri.x].xyz;
  vec2 bary = rayQueryGetIntersectionBarycentricsEXT(rq, true);
  return mesh_hit_at(k, rayQueryGetIntersectionTEXT(rq, true), bary.x, bary.y,
                     cross(verts[tri.y].xyz - a, verts[tri.z].xyz - a));
}

// The shadow query: any triangle in range ends the search.
#define GEM_RAY_QUERY 1
bool mesh_occluded(vec3 ro, vec3 rd, float tmax) {
  rayQueryEXT rq;
  rayQueryInitializeEXT(rq, tlas, gl_RayFlagsTerminateOnFirstHitEXT, 0xFFu, ro, EPS, rd, tmax);
  rayQueryProceedEXT(rq);
  return rayQueryGetIntersectionTypeEXT(rq, true) == gl_RayQueryCommittedIntersectionTriangleEXT;
}
