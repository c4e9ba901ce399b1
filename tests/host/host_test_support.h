#pragma once
// Shared by the host tests: where the test app library is, and engines made from it.
#include <QLibrary>
#include <QString>
#include <string>
#include <vector>

#include "host/engine_project.h"

namespace zel::host::test {

inline QString testAppPath(const char* variant = "good") {
  return QStringLiteral(ZEL_TEST_APP_DIR "/%1/app.so").arg(QLatin1String(variant));
}

// A project whose app library is the test app of variant, by absolute path.
inline EngineProject testProject(const char* variant = "good", std::vector<std::string> args = {}) {
  EngineProject project = EngineProject::fromFolder(u"data");
  project.aotLibraryPath = testAppPath(variant).toStdU16String();
  project.entrypointArguments = std::move(args);
  return project;
}

// How many times the good test app's entry point has run in this process.
inline int testAppEntryRuns() {
  QLibrary lib(testAppPath());
  auto fn = reinterpret_cast<int (*)()>(lib.resolve("zel_test_app_entry_runs"));
  return fn ? fn() : -1;
}

}  // namespace zel::host::test
