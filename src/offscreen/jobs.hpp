#pragma once
// Conventions every headless render job shares: the draft clamp, frame folders, frame names,
// per-frame salts, chunked convergence and the PNG write that ends the run on failure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace offscreen {

// Under the draft switch: at most 64 samples, each side halved (a side below 34 becomes 16),
// with one warning "DRAFT: {} spp at {}x{}". Returns whether it clamped.
bool draft_clamp(std::uint32_t& spp, std::uint32_t& w, std::uint32_t& h);

// The salt of frame `index`: index * 0x9E3779B9 with 32-bit wrap-around.
[[nodiscard]] constexpr std::uint32_t frame_salt(std::uint32_t index) { return index * 0x9E3779B9u; }

// "{dir}/frame_{index:04}.png" (or `digits` wide).
[[nodiscard]] std::string frame_path(const std::string& dir, std::uint32_t index, int digits = 4);

// Creates a frame folder with all missing parents; a failure ends the run with
// "create frames dir: {dir}: {reason}".
void create_frames_dir(const std::filesystem::path& dir);

// Converges `spp` samples in chunks of at most 128: `converge(n)` must run n samples and wait
// for the device. Logs "  sample {done}/{spp}" after each chunk.
void converge_in_chunks(std::uint32_t spp, const std::function<void(std::uint32_t)>& converge);

// Writes a graded RGB8 frame (or RGBA8 with `channels` 4) as PNG and logs "wrote {}"; a failure
// ends the run with `stop_message` ("failed to write PNG", "write frame") and the reason.
void write_png_or_stop(const std::filesystem::path& path, std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h,
                       const char* stop_message = "failed to write PNG", std::uint32_t channels = 3);

// A still's output is checked before any GPU work, so a missing or unwritable folder (or a name
// without an encoder) stops the run at once with the message the write would end it with. No
// folder is made: a still writes into an existing one.
void check_png_output_or_stop(const std::filesystem::path& path, const char* stop_message = "failed to write PNG");

}  // namespace offscreen
