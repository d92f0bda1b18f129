#pragma once
// The loop every frame-sequence job runs, in this order: the draft clamp (where the job takes
// it), the size check, the job's device, its frame folder, what the job makes once (the decal),
// the progress reporter, then per frame: inputs, render knobs, trace on the job's FrameTracer
// with the frame's salt, denoise (where the job does), grade, write, report.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "offscreen/frames.hpp"
#include "offscreen/sequences.hpp"
#include "util/png.hpp"

namespace offscreen {

struct SequenceSpec {
  std::string_view device_label = {};
  std::string_view line_prefix = {};  // adapter line "{prefix} GPU: {}"; empty: the label
  bool draft_clamp = true;
  std::string progress_label = {};   // empty: the job logs "{frame_word} {done}/{frames} ({}s left)"
  std::string_view frame_word = "frame";
  int digits = 4;                    // frame number padding
  bool denoise = true;
  Sampling sampling = Sampling::converge;
  bool skip_empty = false;           // a frame with no triangles is a gap ("{empty_name}: frame {} is empty, skipped")
  std::string_view empty_name = {};
  std::string_view no_frame_message = "no frame inputs";  // when frame_at gives nothing
};

// Made once, after the device and folder; nothing for no decal.
using DecalMaker = std::function<std::optional<util::Image8>()>;
// Frame i's scene and mesh; nothing ends the run with the job's `no_frame_message`.
using FrameFn = std::function<std::optional<FrameInputs>(std::uint32_t)>;

void run_sequence(const SequenceSpec& spec, const std::string& dir, std::uint32_t frames, std::uint32_t spp,
                  std::uint32_t width, std::uint32_t height, const DecalMaker& make_decal, const FrameFn& frame_at);

}  // namespace offscreen
