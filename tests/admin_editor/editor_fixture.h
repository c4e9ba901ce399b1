#pragma once
// The exam editor's world (see harness/test_world.h): a signed-in administrator, a fresh app
// provider container, and a window with a page stack to push the editor on.
#include <QMainWindow>
#include <QPointer>
#include <gtest/gtest.h>

#include <memory>

#include "app/screens/admin/exam_editor_screen.h"
#include "harness/test_world.h"
#include "platform/ui/page_stack.h"
#include "support/test_support.h"

namespace zel::test::editor {

class EditorFixture : public ::testing::Test, public TestWorld {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An administrator with a profile, signed in; returns the uid.
  QString signInAdmin();
  // Exam "ex", published, with "q1" single choice (key b), "q2" multi-select (keys a, c) and
  // "q3" true/false (key a), 1 + 2 + 1 marks. `fields` replace the exam's defaults.
  void seedExam(const Value::Map& fields = {});
  // A submitted attempt at "ex" by `uid`.
  void seedAttempt(const QString& uid);

  // Pushes an editor (new exam without an id) and, for an id, waits until the load has ended.
  app::ExamEditorScreen* openEditor(std::optional<QString> examId = std::nullopt);
  // Runs one save to its end.
  void save(bool publish);

  ui::PageStack* stack();
  // Ids of the stored exams.
  std::vector<QString> examIds() const { return idsIn("exams"); }

  static constexpr char kPassword[] = "admin-pass-1";

  std::unique_ptr<QMainWindow> window;
  ui::PageStack* pages = nullptr;
  QPointer<app::ExamEditorScreen> editor;
};

}  // namespace zel::test::editor
