#pragma once
// The admin area's world: the real store behind the real database plug-in with its rules, an
// administrator as the caller, the app's provider container, and seeding helpers for exams,
// orders, profiles and attempts.
#include <gtest/gtest.h>

#include <QString>

#include "harness/test_world.h"
#include "platform/base/value.h"

namespace zel::test {

class AdminFixture : public ::testing::Test, public TestWorld {
 protected:
  void SetUp() override;
  void TearDown() override { close(); }

  // createdAt = base + n seconds, so a higher n is newer. `fields` add to or replace the rest.
  static Value::Map examDoc(const QString& title, int n, const Value::Map& fields = {});
  static Timestamp at(int64_t seconds) { return Timestamp{kBase + seconds, 0}; }

  static constexpr const char* kAdmin = "admin1";
  static constexpr int64_t kBase = 1760000000;
};

}  // namespace zel::test
