#pragma once
// Shared set-up for the store tests: a fresh store file in a temporary folder.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/docstore/store.h"

namespace zel::docstore::test {

inline Value::Map M(std::initializer_list<std::pair<const QString, Value>> entries) { return Value::Map(entries); }

// Waits (without an event loop: listeners run on the store's own thread) until pred holds.
inline bool waitFor(const std::function<bool()>& pred, int ms = 90000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The code of the CloudException fn throws, or "" when it throws none.
inline QString codeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CloudException& e) {
    return e.code();
  }
  return {};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path(const QString& name = QStringLiteral("store.db")) const { return dir.filePath(name); }
  std::shared_ptr<Store> openStore(OpenOptions options = {}, const QString& name = QStringLiteral("store.db")) {
    return Store::open(path(name), std::move(options));
  }
  QTemporaryDir dir;
};

}  // namespace zel::docstore::test
