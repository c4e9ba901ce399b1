#pragma once
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/base/errors.h"
#include "platform/identity/identity_service.h"

namespace zel::test {

// A store in a temporary folder, a clock the test moves, and cheap Argon2id settings.
class IdentityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    service = open();
  }

  identity::IdentityOptions options() {
    identity::IdentityOptions o;
    o.folder = storeFolder();
    o.sessionFile = sessionFile();
    o.clock = [this] { return nowMs; };
    o.passwordCost = identity::PasswordCost::minimal();
    return o;
  }
  std::unique_ptr<identity::IdentityService> open() { return open(options()); }
  std::unique_ptr<identity::IdentityService> open(identity::IdentityOptions o) {
    return std::make_unique<identity::IdentityService>(std::move(o));
  }
  // Another process on the same store that keeps no sign-in of its own, as the console.
  std::unique_ptr<identity::IdentityService> console() {
    auto o = options();
    o.sessionFile.clear();
    return open(o);
  }
  // Closes the service and opens it again on the same files, as a restarted app would.
  void restart() {
    service.reset();
    service = open();
  }

  QString storeFolder() const { return dir.filePath(QStringLiteral("store")); }
  QString sessionFile() const { return dir.filePath(QStringLiteral("home/session")); }
  QString outbox() const { return QDir(storeFolder()).filePath(QStringLiteral("outbox")); }
  void advanceMinutes(double minutes) { nowMs += int64_t(minutes * 60'000); }

  QTemporaryDir dir;
  int64_t nowMs = 1'700'000'000'000;
  std::unique_ptr<identity::IdentityService> service;
};

// The CloudException code f throws, "" when it returns, or "not a cloud error".
inline QString codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CloudException& e) {
    return e.code();
  } catch (...) {
    return QStringLiteral("not a cloud error");
  }
  return {};
}

}  // namespace zel::test
