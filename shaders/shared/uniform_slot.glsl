// The index through which every compute shader reads its uniform record: 0 in every dispatch,
// since a workgroup's z index is below the dispatch's z count, but not a constant the driver can
// see when it compiles the shader.
//
// Why: Mesa's CPU driver (lavapipe, 22.x) looks for if-conditions and loop bounds that read the
// uniform record at fixed offsets; where it finds them it builds a fresh copy of the shader with
// those words folded in at every pipeline bind, that is every dispatch here, and keeps each copy
// until the device closes (about 2.5 MB a dispatch of the gem tracer, so memory grew with every
// sample, frame and redraw). Declared as a one-element array and read through this index, the
// record has no fixed-offset reads for it to fold: the driver compiles the shader once, and the
// loads are the same single broadcast loads of the same words, so no result changes.
// The device layer enables shaderUniformBufferArrayDynamicIndexing for this.
#ifndef UNIFORM_SLOT
#define UNIFORM_SLOT (gl_WorkGroupID.z / gl_NumWorkGroups.z)
#endif
