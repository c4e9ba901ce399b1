/*
 * Derives the data folder's paths and presents a project to the engine's C interface.
 */
#include "host/engine_project.h"

namespace zel::host {

EngineProject EngineProject::fromFolder(const std::u16string& folder) {
  EngineProject project;
  // With folder u"data" on Linux this gives "data/assets".
  project.assetsPath = folder + kPathSeparator + u"assets";
  project.icuDataPath = folder + kPathSeparator + u"icudtl.dat";
  project.aotLibraryPath = folder + kPathSeparator + u"app.so";
  return project;
}

EngineProperties::EngineProperties(const EngineProject& source) : project_(source) {
  const EngineProject& project = project_;
  // The pointers come from the member copy, so they stay valid however long the caller's project
  // lives. Copying is deleted so that no other object can carry them.
  for (const auto& arg : project.entrypointArguments) argv_.push_back(arg.c_str());
  properties_.assets_path = project.assetsPath.c_str();
  properties_.icu_data_path = project.icuDataPath.c_str();
  properties_.aot_library_path = project.aotLibraryPath.c_str();
  // Empty values are passed as null: the engine then uses the default entry point, and no
  // arguments give argc 0 with a null argv.
  properties_.entrypoint = project.entrypoint.empty() ? nullptr : project.entrypoint.c_str();
  properties_.entrypoint_argc = int(argv_.size());
  properties_.entrypoint_argv = argv_.empty() ? nullptr : argv_.data();
}

}  // namespace zel::host
