#pragma once
// The exam screens' world (see harness/test_world.h) with the machine's key-value store, a
// fresh app provider container, and a clock that moves only when the test says so (the
// player's tick and sync timers and the local time both follow it; the store's server time
// stays the real one, as a server's would).
#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/models/exam_model.h"
#include "harness/test_world.h"
#include "platform/ui/page_stack.h"
#include "support/test_support.h"

namespace zel::test::exam {

class ExamFixture : public ::testing::Test, public TestWorld {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A signed-in student with a profile; returns the uid.
  QString signInStudent(const QString& email = QStringLiteral("ria@example.com"), const QString& name = QStringLiteral("Ria"));
  // Exam "ex": three questions of 1 mark each, in this order: "q1" single choice (key b),
  // "q2" multiple choice (key a, c), "q3" true/false (key t); negative mark 0.25, pass 2,
  // 30 minutes, immediate results, both shuffles on. `fields` replace the exam's defaults.
  app::ExamModel seedExam(const Value::Map& fields = {});
  // An attempt at "ex" in progress, started `startedSecondsAgo` before the real now.
  void seedAttempt(const QString& uid, int64_t startedSecondsAgo, const Value::Map& fields = {});

  // Moves the hand-driven clock (timers fire in order) and the local time, then lets events run.
  void advance(std::chrono::milliseconds by);
  // Sets the local time this far from the real one (a wrong machine clock).
  void skewLocalClock(std::chrono::seconds by);

  // A window with a page stack; its first page is a blank home.
  ui::PageStack* stack();

  // Keys written to the attempt document, per applied commit.
  std::vector<std::vector<QString>> attemptWrites(const QString& attemptPath) const;

  static constexpr char kPassword[] = "test-pass-1";

  QDateTime localNow;
  std::unique_ptr<QMainWindow> window;
  ui::PageStack* pages = nullptr;
};

// The first widget of type T named `name` under `root`, or nullptr.
template <typename T = QWidget>
T* find(QWidget* root, const QString& name) {
  return root ? root->findChild<T*>(name) : nullptr;
}

// A screen, or a widget on it, that a test goes on to use: when an earlier failure left it
// closed (or it was never built), the test fails with that sentence instead of crashing the run.
struct GoneWidget : std::runtime_error {
  using std::runtime_error::runtime_error;
};
template <typename T>
T* live(const QPointer<T>& screen, const char* what = "the screen under test") {
  if (!screen) throw GoneWidget(std::string(what) + " is gone");
  return screen.data();
}
template <typename T = QWidget>
T* need(QWidget* root, const QString& name) {
  T* w = find<T>(root, name);
  if (!w) throw GoneWidget("no widget named " + name.toStdString() + " is on screen");
  return w;
}

}  // namespace zel::test::exam
