/*
 * Translates the settings file into the engine's gallery options and wraps that in a factory,
 * which reads the file again on each call instead of keeping the values.
 */
#include "app/engine_settings.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "engine/index_search_engine.h"

namespace app {

namespace {

constexpr char kKeptTemplatesKey[] = "MemoriaModelos";
constexpr std::int32_t kDefaultKeptTemplatesMiB = 2048;
constexpr char kKeptTrianglesKey[] = "GuardarTriangulos";

}  // namespace

engine::GalleryOptions GalleryOptionsFrom(const base::ProfileFile& config) {
  engine::GalleryOptions options;
  std::int32_t mib = config.ReadInteger(kSettingsSection, kKeptTemplatesKey, kDefaultKeptTemplatesMiB);
  // Must come before the cast, where -1 would turn into a huge unsigned size.
  if (mib < 0) mib = kDefaultKeptTemplatesMiB;
  // Widened before the shift: 8192 << 20 is 2^33, more than 32 bits hold.
  options.prepared_bytes = static_cast<std::size_t>(mib) << 20;
  options.keep_triangles = config.ReadInteger(kSettingsSection, kKeptTrianglesKey, 1) != 0;
  return options;
}

store::EngineFactory EngineFactoryFor(std::string config_path) {
  return [config_path = std::move(config_path)]() -> std::unique_ptr<engine::IndexSearch> {
    return std::make_unique<engine::IndexSearchEngine>(GalleryOptionsFrom(base::ProfileFile(config_path)));
  };
}

}  // namespace app
