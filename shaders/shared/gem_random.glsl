// The gem tracer's random generator and per-sample seeding. The numbers are pinned: the C++
// twins in src/gemtracer_math.hpp must give the same bits.

// Generator state, private to the invocation and reseeded for every sample.
uint rng_state;

uint pcg(uint v) {
  uint state = v * 747796405u + 2891336453u;
  uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// Uniform in [0, 1]; the conversion rounds, so 1.0 itself can occur.
float rand() {
  rng_state = pcg(rng_state);
  return float(rng_state) * (1.0 / 4294967296.0);
}

// Seed of sample number `sample_index` (frame_index + s) of pixel (x, y). It depends on nothing
// else, so splitting samples into batches of any size never changes a pixel.
uint sample_seed(uint sample_index, uint salt) {
  return (sample_index * 2654435761u) ^ salt;
}

uint pixel_state(uvec2 px, uint width, uint seed) {
  return pcg(px.x + px.y * width + seed * 9781u);
}
