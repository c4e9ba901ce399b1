#pragma once
// What the engine is started from: the data folder's three items and the entry point's
// arguments. Built once by the entry function and copied into the host window.
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace zel::host {

#ifdef _WIN32
inline constexpr char16_t kPathSeparator = u'\\';
#else
inline constexpr char16_t kPathSeparator = u'/';
#endif

struct EngineProject {
  // Relative to the program's folder; the engine resolves them there.
  std::u16string assetsPath;
  std::u16string icuDataPath;
  std::u16string aotLibraryPath;
  std::string entrypoint;  // empty: the app library's default entry point
  std::vector<std::string> entrypointArguments;

  static EngineProject fromFolder(const std::u16string& folder);
};

// The C view of a project, over a copy of its own.
class EngineProperties {
 public:
  explicit EngineProperties(const EngineProject& project);
  EngineProperties(const EngineProperties&) = delete;
  EngineProperties& operator=(const EngineProperties&) = delete;
  const ZelEngineProperties* get() const { return &properties_; }

 private:
  EngineProject project_;
  std::vector<const char*> argv_;
  ZelEngineProperties properties_{};
};

}  // namespace zel::host
