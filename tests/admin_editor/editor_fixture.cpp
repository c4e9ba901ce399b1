/*
 * Builds the exam editor's test world. SetUp turns on reduced motion, opens the world with
 * identity and an app container, and signs in an administrator. TearDown destroys the window,
 * pumps events, closes the world and restores motion, in that order. The seed helpers write exam
 * "ex" with three questions and their answer keys, and a submitted attempt keyed "ex_<uid>".
 * stack() creates a shown window on first use. openEditor pushes an editor onto that window and,
 * when given an id, waits for the load to finish; save awaits one save and then pumps events.
 */
#include "editor_fixture.h"

#include <QLabel>

#include "platform/ui/motion.h"

namespace zel::test::editor {

void EditorFixture::SetUp() {
  // Set before the world opens and reset only after it closes, so the whole test runs with reduced
  // motion.
  ui::Motion::setReduced(true);
  open({.identity = true, .appContainer = true});
  signInAdmin();
}

void EditorFixture::TearDown() {
  // The window and its page stack are destroyed first, and the pump lets queued events run, before
  // the world they may still use is closed.
  window.reset();
  pump(20);
  close();
  ui::Motion::resetReduced();
}

QString EditorFixture::signInAdmin() {
  // The admin profile at users/<uid> is seeded before signIn, so the account already has its role
  // when it signs in.
  const identity::Account a = makeAccount("ada@example.com", QString::fromLatin1(kPassword), "Ada");
  seed("users/" + a.uid, {{"name", "Ada"}, {"email", "ada@example.com"}, {"role", "admin"}, {"isActive", true},
                          {"createdAt", Value(Timestamp{1700000000, 0})}});
  signIn("ada@example.com", QString::fromLatin1(kPassword));
  return a.uid;
}

void EditorFixture::seedExam(const Value::Map& fields) {
  Value::Map exam{{"title", "Physics Mock 1"},
                  {"description", "A short mixed paper."},
                  {"status", "published"},
                  {"priceInr", 0},
                  {"questionCount", 3},
                  {"durationMin", 30},
                  {"totalMarks", 4.0},
                  {"passMarks", 2.0},
                  {"negativeMark", 0.25},
                  {"resultMode", "immediate"},
                  {"resultsPublished", false},
                  {"createdAt", Value(Timestamp{1700000000, 0})}};
  // Caller fields replace or add to the defaults, e.g. {"status", "published"} or {"attemptCount",
  // 3}.
  for (const auto& [k, v] : fields) exam[k] = v;
  seed("exams/ex", exam);
  auto option = [](const char* id, const char* text) { return Value(Value::Map{{"id", id}, {"text", text}}); };
  // Question marks 1 + 2 + 1 add up to the default totalMarks of 4.0. The keys are stored apart,
  // under exams/ex/keys, with the same question ids.
  seed("exams/ex/questions/q1", {{"order", 0}, {"type", "mcq"}, {"text", "Unit of force?"}, {"marks", 1.0},
                                 {"options", Value::List{option("a", "Joule"), option("b", "Newton"),
                                                         option("c", "Watt"), option("d", "Pascal")}}});
  seed("exams/ex/questions/q2", {{"order", 1}, {"type", "multi"}, {"text", "Which are vectors?"}, {"marks", 2.0},
                                 {"options", Value::List{option("a", "Velocity"), option("b", "Mass"),
                                                         option("c", "Force"), option("d", "Time")}}});
  seed("exams/ex/questions/q3", {{"order", 2}, {"type", "truefalse"}, {"text", "Light is faster than sound."},
                                 {"marks", 1.0}, {"options", Value::List{option("a", "True"), option("b", "False")}}});
  seed("exams/ex/keys/q1", {{"correct", Value::List{"b"}}});
  seed("exams/ex/keys/q2", {{"correct", Value::List{"a", "c"}}});
  seed("exams/ex/keys/q3", {{"correct", Value::List{"a"}}});
}

void EditorFixture::seedAttempt(const QString& uid) {
  seed("attempts/ex_" + uid, {{"examId", "ex"},
                              {"studentId", uid},
                              {"status", "submitted"},
                              {"startedAt", Value(Timestamp{1700000100, 0})},
                              {"answers", Value::Map{}}});
}

ui::PageStack* EditorFixture::stack() {
  // pages stays null until the first call, and later calls reuse the same window. The home label
  // leaves the stack at count 1 once an editor has been popped.
  if (!pages) {
    window = std::make_unique<QMainWindow>();
    pages = new ui::PageStack;
    window->setCentralWidget(pages);
    window->resize(1100, 800);
    pages->push(new QLabel(QStringLiteral("home")));
    window->show();
    pump(10);
  }
  return pages;
}

app::ExamEditorScreen* EditorFixture::openEditor(std::optional<QString> examId) {
  const bool loads = examId.has_value();
  // examId is moved into the screen, so `loads` must record beforehand whether an id was given.
  auto* screen = new app::ExamEditorScreen(std::move(examId));
  stack()->push(screen);
  editor = screen;
  if (loads) {
    // The lambda reads the QPointer, so a screen deleted during the load reads as not loaded
    // rather than as a dangling pointer.
    EXPECT_TRUE(runUntil([&] { return editor && editor->phase() != app::ExamEditorScreen::Phase::loading; }));
  }
  return screen;
}

void EditorFixture::save(bool publish) {
  // ASSERT_TRUE in a void helper returns from this helper only, not from the calling test.
  ASSERT_TRUE(editor);
  await(editor->save(publish));
  pump(10);
}

}  // namespace zel::test::editor
