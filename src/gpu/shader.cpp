// GLSL to SPIR-V with libshaderc, cached in the process by stage, source and defines: a module
// is shared while a handle or a pipeline holds it, and the most recent few stay compiled.
#include <map>

#include <shaderc/shaderc.hpp>

#include "gpu/internal.hpp"
#include "resources/resources.hpp"

namespace gpu {
namespace detail {
namespace {

// Resolves `#include "x"` against the embedded shaders folder: first beside the including
// file, then from "shaders/".
class EmbeddedIncluder : public shaderc::CompileOptions::IncluderInterface {
 public:
  // Tries the folder of the requesting file, then "shaders/". For example, requesting
  // "shaders/post/blur.glsl" with requested "common.glsl" tries "shaders/post/common.glsl" first,
  // then "shaders/common.glsl". A requesting name with no slash gives an empty folder, so the
  // first try is the bare requested name.
  shaderc_include_result* GetInclude(const char* requested, shaderc_include_type, const char* requesting,
                                     size_t) override {
    // The result is allocated here and belongs to shaderc until it hands it back to
    // ReleaseInclude.
    auto* result = new Included;
    std::string dir = requesting;
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    for (const std::string& candidate : {dir + requested, std::string("shaders/") + requested}) {
      if (auto text = resources::text(candidate)) {
        result->path = candidate;
        result->body = std::string(*text);
        break;
      }
    }
    // An empty name tells shaderc the include failed; the body is then its message.
    if (result->path.empty()) result->body = fmt::format("cannot find include \"{}\"", requested);
    // The name and content pointers point into path and body of the same object, so they stay
    // valid until ReleaseInclude deletes it.
    result->source_name = result->path.c_str();
    result->source_name_length = result->path.size();
    result->content = result->body.c_str();
    result->content_length = result->body.size();
    return result;
  }
  // The cast back holds because GetInclude only ever returns Included objects, which derive from
  // shaderc_include_result.
  void ReleaseInclude(shaderc_include_result* data) override { delete static_cast<Included*>(data); }

 private:
  struct Included : shaderc_include_result {
    std::string path;
    std::string body;
  };
};

// Any stage other than vertex or fragment, including combined bits, compiles as compute.
// create_shader_module rejects combined stages before this is reached.
shaderc_shader_kind shader_kind(Stage stage) {
  switch (stage) {
    case Stage::vertex: return shaderc_vertex_shader;
    case Stage::fragment: return shaderc_fragment_shader;
    default: return shaderc_compute_shader;
  }
}

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::vertex: return "vertex";
    case Stage::fragment: return "fragment";
    case Stage::compute: return "compute";
    default: return "?";
  }
}

std::mutex g_cache_mutex;
RecentCache<const Spirv> g_cache{8};

}  // namespace

Result<std::shared_ptr<const Spirv>> compile_glsl(const ShaderModuleDesc& desc) {
  // The key holds the stage, one line per define and the full source, e.g. "fragment\n-DFOO=1\n"
  // followed by the source. Modules differing in any of these never share SPIR-V.
  std::string key = fmt::format("{}\n", stage_name(desc.stage));
  for (const auto& [name, value] : desc.defines) key += fmt::format("-D{}={}\n", name, value);
  key += desc.source;
  {
    // The lock is released before compiling, so different shaders compile in parallel. Two threads
    // that miss on the same key both compile and both insert.
    std::lock_guard lock(g_cache_mutex);
    if (auto found = g_cache.find(key)) return found;
  }
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
  options.SetTargetSpirv(shaderc_spirv_version_1_5);
  options.SetSourceLanguage(shaderc_source_language_glsl);
  for (const auto& [name, value] : desc.defines) options.AddMacroDefinition(name, value);
  options.SetIncluder(std::make_unique<EmbeddedIncluder>());
  std::string source(desc.source);
  // desc.label is the input name, so error messages carry it and includes from the top-level
  // source resolve beside it.
  auto result = compiler.CompileGlslToSpv(source, shader_kind(desc.stage), desc.label.c_str(), "main", options);
  if (result.GetCompilationStatus() != shaderc_compilation_status_success) {
    std::string text = result.GetErrorMessage();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return std::unexpected(fmt::format("compile {}: {}", desc.label, text));
  }
  auto spirv = std::make_shared<Spirv>();
  spirv->key = key;
  spirv->words.assign(result.cbegin(), result.cend());
  std::lock_guard lock(g_cache_mutex);
  return g_cache.insert(std::move(key), std::move(spirv));
}

}  // namespace detail

using namespace detail;

const std::string& ShaderModule::label() const { return impl_->label; }
Stage ShaderModule::stage() const { return impl_->stage; }

Result<ShaderModule> Device::create_shader_module(const ShaderModuleDesc& desc) {
  // Exactly one stage bit must be set. bits & (bits - 1) clears the lowest set bit, so
  // vertex|fragment leaves a bit and fails, while a single stage leaves 0.
  auto bits = std::uint32_t(desc.stage);
  if (bits == 0 || (bits & (bits - 1)) != 0)
    return std::unexpected(fmt::format("compile {}: a module is exactly one stage", desc.label));
  auto spirv = compile_glsl(desc);
  if (!spirv) return std::unexpected(spirv.error());
  auto impl = std::make_shared<ShaderModuleImpl>();
  impl->label = desc.label;
  impl->stage = desc.stage;
  impl->spirv = std::move(*spirv);
  ShaderModule out;
  out.impl_ = std::move(impl);
  return out;
}

}  // namespace gpu
