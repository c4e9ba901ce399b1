#pragma once
// The services' world (see harness/test_world.h) with the machine's key-value store in the
// same folder and an administrator signed in; helpers to seed the school's documents.
#include <gtest/gtest.h>

#include "harness/task_outcome.h"
#include "harness/test_world.h"

namespace zel::test {

class ServiceFixture : public ::testing::Test, public TestWorld {
 protected:
  void SetUp() override;
  void TearDown() override { close(); }

  void seedAdmin(const QString& uid = QString::fromLatin1(kAdmin));
  void seedStudent(const QString& uid, const QString& name, const QString& rollNo = {});
  // An exam with `questions` questions "q0", "q1", ... (options "a".."d" in that order, key
  // ["a"], 1 mark each) and "questionCount" to match; `fields` add to or replace the exam's
  // defaults (published, free, no schedule, no shuffling).
  void seedExam(const QString& examId, int questions, const Value::Map& fields = {});

  static constexpr const char* kAdmin = "admin1";
};

}  // namespace zel::test
