// Fixed-point energy sums in unsigned 32-bit words: value × 4096, truncated. Float atomics would
// make the sums depend on the order the invocations run in; integer adds do not.
//
// Deposits saturate: a word that would wrap past 2^32 − 1 (a cell of the caustic after a couple
// of million bright photons) sticks at 0xFFFFFFFF instead of falling back to a small value.

const float FIXED_ONE = 4096.0;

// The fixed-point units of a non-negative energy. NaN, negatives and zero give 0; values at or
// past 2^32 units give 0xFFFFFFFF. (uint() of NaN, of a negative or of 2^32 is undefined.)
uint to_fixed(float energy) {
  float units = energy * FIXED_ONE;
  if (!(units >= 1.0)) return 0u;
  if (units >= 4294967040.0) return 0xFFFFFFFFu;  // the largest float below 2^32
  return uint(units);
}

float from_fixed(uint word) {
  return float(word) / FIXED_ONE;
}

// Adds `units` to the word `slot` (an element of a buffer of uint, which GLSL cannot pass to a
// function, hence the macro), saturating at 0xFFFFFFFF.
#define FIXED_DEPOSIT(slot, units)                                       \
  {                                                                      \
    uint fixed_add_ = (units);                                           \
    if (fixed_add_ != 0u) {                                              \
      uint fixed_old_ = atomicAdd(slot, fixed_add_);                     \
      if (fixed_old_ > 0xFFFFFFFFu - fixed_add_) atomicMax(slot, 0xFFFFFFFFu); \
    }                                                                    \
  }
