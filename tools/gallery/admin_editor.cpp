// Gallery entries for the exam editor: a new exam, a loaded one with each kind of question,
// a locked one whose counter is out of sync, a save in progress, the load failure, a deleted
// exam, and the editor's dialogs (course name, schedule date and time, delete, leave).
#include <QComboBox>

#include "app/screens/admin/exam_editor_screen.h"
#include "app/widgets/admin/editor_dialogs.h"
#include "platform/base/task.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

using app::ExamEditorScreen;
using app::ExamModel;
using app::QuestionModel;

// Built through fromDoc from a document map; questionCount 3 matches the three fixture questions,
// and scheduleEnd lies 10800 seconds (three hours) after scheduleStart.
ExamModel fixtureExam() {
  return ExamModel::fromDoc(
      "ex", {{"title", "Physics Mock Test 1 — Mechanics"},
             {"description", "Thirty minutes of mixed questions on forces, motion and energy."},
             {"instructions", "Attempt all questions. Each wrong answer costs a quarter mark."},
             {"status", "published"},
             {"questionCount", 3},
             {"durationMin", 30},
             {"totalMarks", 4.0},
             {"passMarks", 2.0},
             {"negativeMark", 0.25},
             {"priceInr", 49},
             {"resultMode", "after_publish"},
             {"shuffleQ", true},
             {"folder", "JEE Main"},
             {"examType", "Full Mock Test"},
             {"scheduleStart", Value(Timestamp{1925000000, 0})},
             {"scheduleEnd", Value(Timestamp{1925010800, 0})}});
}

// The lambda fills only id, type, marks, text and options, so every other QuestionModel field
// keeps its default; the marks 1 + 2 + 1 add up to the exam's totalMarks of 4.0.
QList<QuestionModel> fixtureQuestions() {
  auto q = [](const char* id, const char* type, double marks, const char* text, QList<app::QuestionOption> options) {
    QuestionModel m;
    m.id = id;
    m.type = type;
    m.marks = marks;
    m.text = text;
    m.options = std::move(options);
    return m;
  };
  return {q("q1", "mcq", 1, "A body of mass 2 kg accelerates at 3 m/s². What is the net force acting on it?",
            {{"a", "1.5 N"}, {"b", "6 N"}, {"c", "5 N"}, {"d", "9 N"}}),
          q("q2", "multi", 2, "Which of these quantities are vectors?",
            {{"a", "Velocity"}, {"b", "Mass"}, {"c", "Force"}, {"d", "Time"}}),
          q("q3", "truefalse", 1, "Light travels faster than sound in air.", {{"a", "True"}, {"b", "False"}})};
}

// Correct option ids per question id: q2, the multi question, has two, and every key names an
// option present in fixtureQuestions.
const app::AnswerKeys kKeys{{"q1", {"b"}}, {"q2", {"a", "c"}}, {"q3", {"a"}}};

// Two further exams whose folder and examType values reach the editor through setKnownExams.
QList<ExamModel> knownExams() {
  return {ExamModel::fromDoc("e1", {{"folder", "Physics Batch A"}, {"examType", "Weekly Test"}}),
          ExamModel::fromDoc("e2", {{"folder", "JEE Main"}, {"examType", "DPP"}})};
}

// With no id the editor starts as a new exam; every editor built here gets the same known exams.
ExamEditorScreen* editor(std::optional<QString> id = std::nullopt) {
  auto* e = new ExamEditorScreen(std::move(id), ExamEditorScreen::Options{false});
  e->setKnownExams(knownExams());
  return e;
}

// stored and counted pass straight to previewLoaded; the defaults 0 and 0 agree, while the locked
// entry passes 3 and 0 so they differ.
ExamEditorScreen* loaded(int64_t stored = 0, int64_t counted = 0) {
  auto* e = editor(QStringLiteral("ex"));
  e->previewLoaded(fixtureExam(), fixtureQuestions(), kKeys, stored, counted);
  return e;
}

// Entries return the page pushed onto a fresh PageStack, not the bare screen.
QWidget* inStack(QWidget* page) {
  auto* stack = new ui::PageStack;
  stack->push(page);
  return stack;
}

// Setup callbacks receive the returned stack, so the editor has to be found again as its child.
ExamEditorScreen* editorIn(QWidget* c) { return c->findChild<ExamEditorScreen*>(); }

}  // namespace

// A new exam gets one mcq question so the form holds a question from the start.
GALLERY_ENTRY(admin_editor_new, 1280, 900, [] {
  auto* e = editor();
  e->addQuestion(QStringLiteral("mcq"));
  return inStack(e);
});
GALLERY_ENTRY(admin_editor_loaded, 1280, 2500, [] { return inStack(loaded()); });
GALLERY_ENTRY(admin_editor_locked, 1280, 1200, [] { return inStack(loaded(3, 0)); });
// Same loaded fixture, with previewSaving(true) put on top.
GALLERY_ENTRY(admin_editor_saving, 1280, 900, [] {
  auto* e = loaded();
  e->previewSaving(true);
  return inStack(e);
});
// The phase entries set only a phase on an editor with an id, without loading any exam data.
GALLERY_ENTRY(admin_editor_loading, 1000, 640, [] {
  auto* e = editor(QStringLiteral("ex"));
  e->previewPhase(ExamEditorScreen::Phase::loading);
  return inStack(e);
});
GALLERY_ENTRY(admin_editor_load_failed, 1000, 640, [] {
  auto* e = editor(QStringLiteral("ex"));
  e->previewPhase(ExamEditorScreen::Phase::loadFailed);
  return inStack(e);
});
GALLERY_ENTRY(admin_editor_gone, 1000, 640, [] {
  auto* e = editor(QStringLiteral("ex"));
  e->previewPhase(ExamEditorScreen::Phase::gone);
  return inStack(e);
});
// The title is set and the negative mark is given as "0,25", with a comma for a separator; refresh
// runs after editing form() so the screen reflects the new values, and the setup callback then
// starts save(false) through spawn.
GALLERY_ENTRY(admin_editor_field_error, 1280, 900,
              [] {
                auto* e = editor();
                e->addQuestion(QStringLiteral("truefalse"));
                e->form().title = QStringLiteral("Weekly quiz");
                e->form().negativeMark = QStringLiteral("0,25");
                e->refresh();
                return inStack(e);
              },
              [](QWidget* c) { spawn(editorIn(c)->save(false), "gallery save"); });
GALLERY_ENTRY(admin_editor_new_folder, 1280, 900, [] { return inStack(loaded()); },
              [](QWidget* c) {
                // The three strings go to askName in the order title, label, example text, as the
                // dialog is shown over the loaded editor.
                spawn(app::askName(c, {QStringLiteral("New folder"), QStringLiteral("Folder name"),
                                       QStringLiteral("e.g. NEET droppers, Class 12 Maths")}),
                      "gallery name");
              });
GALLERY_ENTRY(admin_editor_date_picker, 1280, 900, [] { return inStack(loaded()); },
              [](QWidget* c) {
                // The picker opens on today and allows yesterday through 365 days ahead, all taken
                // from ui::Clock::now().
                const QDate today = ui::Clock::now().date();
                spawn(app::pickDate(c, today, today.addDays(-1), today.addDays(365)), "gallery date");
              });
// The time picker opens preset to 09:07.
GALLERY_ENTRY(admin_editor_time_picker, 1280, 900, [] { return inStack(loaded()); },
              [](QWidget* c) { spawn(app::pickTime(c, QTime(9, 7)), "gallery time"); });
GALLERY_ENTRY(admin_editor_discard, 1280, 900,
              [] {
                // Appending to the title leaves the loaded form edited, so requestLeave in the
                // setup callback meets an unsaved change.
                auto* e = loaded();
                e->form().title += QStringLiteral(" (edited)");
                return inStack(e);
              },
              [](QWidget* c) { editorIn(c)->requestLeave(); });

}  // namespace zel::gallery
