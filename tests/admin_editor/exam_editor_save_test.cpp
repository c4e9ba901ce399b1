// The exam editor over the real plug-ins and store: a new paper of all three kinds published and
// read back, retried saves, attempts that appear between load and save, refused numbers, the
// publish state of other administrators, deleted exams, the lock, and leaving with edits.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/screens/admin/admin_routes.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/models/question_model.h"
#include "app/services/admin_service.h"
#include "app/services/exam_service.h"
#include "editor_fixture.h"
#include "platform/ui/modal.h"
#include "platform/ui/snack_bar.h"

namespace zel::test::editor {
namespace {

using app::ExamEditorScreen;
using app::QuestionDraft;
using Phase = ExamEditorScreen::Phase;

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Fills a new editor with one question of each kind.
void fillNewPaper(ExamEditorScreen* e) {
  // Edits the form directly rather than through its widgets. The title is padded so trimming can
  // be checked, and a blank price should store 0.
  auto& f = e->form();
  f.title = s("  Chemistry Sprint  ");
  f.duration = s("45");
  f.passMarks = s("2.5");
  f.negativeMark = s("0.25");
  f.price = s("");
  f.folder = s("NEET");
  f.examType = s("DPP");
  e->addQuestion(s("mcq"));
  e->addQuestion(s("multi"));
  e->addQuestion(s("truefalse"));
  // References into the shared drafts, so the edits land in the editor's form.
  QuestionDraft& mcq = *f.drafts[0];
  mcq.text = s("Symbol of sodium?");
  mcq.options = {s("S"), s("Na"), s(""), s("So")};  // the blank option is dropped, D becomes c
  // "So" sits at index 3 while editing but is stored as c once the blank option is dropped.
  mcq.tick(3, true);
  QuestionDraft& multi = *f.drafts[1];
  multi.text = s("Noble gases?");
  multi.options = {s("Neon"), s("Nitrogen"), s("Argon"), s("Oxygen")};
  multi.tick(0, true);
  multi.tick(2, true);
  QuestionDraft& tf = *f.drafts[2];
  tf.text = s("Water boils at 100 °C at sea level.");
  tf.tick(0, true);
  // Called once after all direct edits to the form.
  e->refresh();
}

class ExamEditorSaveTest : public EditorFixture {
 protected:
  // Commits that wrote anything under the exam's questions.
  size_t questionCommits() const {
    size_t n = 0;
    for (const auto& commit : backend->appliedSoFar()) {
      for (const auto& w : commit) {
        // A commit counts once however many of its writes fall under /questions/, hence the break.
        if (w.path.contains(s("/questions/"))) {
          ++n;
          break;
        }
      }
    }
    return n;
  }
};

TEST_F(ExamEditorSaveTest, NewPaperOfAllKindsIsPublishedAndReadsBackTheSame) {
  ExamEditorScreen* e = openEditor();
  fillNewPaper(e);
  save(true);
  // Count 1 means only the home label is left on the stack.
  ASSERT_TRUE(runUntil([&] { return stack()->count() == 1; })) << "a successful save closes the editor";

  const std::vector<QString> ids = examIds();
  ASSERT_EQ(ids.size(), 1u);
  const QString id = ids[0];
  // The expected values follow from fillNewPaper: the trimmed title, three questions, total 1 + 2
  // + 1, a blank price stored as 0, and no scheduleStart field because none was set.
  const Value exam = stored("exams/" + id);
  EXPECT_EQ(exam["status"], Value("published"));
  EXPECT_EQ(exam["title"], Value("Chemistry Sprint"));
  EXPECT_EQ(exam["questionCount"], Value(3));
  EXPECT_EQ(exam["totalMarks"], Value(4.0));  // 1 + 2 + 1
  EXPECT_EQ(exam["durationMin"], Value(45));
  EXPECT_EQ(exam["priceInr"], Value(0));
  EXPECT_EQ(exam["folder"], Value("NEET"));
  EXPECT_FALSE(exam.contains("scheduleStart"));

  app::ExamService service;
  // The keys and questions are read back through ExamService, apart from the exam document.
  app::AnswerKeys keys = await(service.loadKeys(id));
  EXPECT_EQ(keys.size(), 3u);
  const QList<app::QuestionModel> questions = await(service.loadQuestions(id));
  ASSERT_EQ(questions.size(), 3);
  EXPECT_EQ(questions[0].options, (QList<app::QuestionOption>{{"a", "S"}, {"b", "Na"}, {"c", "So"}}));
  EXPECT_EQ(keys[questions[0].id], QStringList{"c"});
  EXPECT_EQ(keys[questions[1].id], (QStringList{"a", "c"}));
  EXPECT_EQ(keys[questions[2].id], QStringList{"a"});

  // Reopened, the editor shows the same paper and ticks, with nothing to save.
  ExamEditorScreen* again = openEditor(id);
  ASSERT_EQ(again->phase(), Phase::form);
  EXPECT_FALSE(again->isLocked());
  EXPECT_FALSE(again->hasUnsavedChanges());
  const auto& drafts = again->form().drafts;
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0]->options, (QStringList{"S", "Na", "So"}));
  EXPECT_EQ(drafts[0]->correct, (std::set<QString>{"c"}));
  EXPECT_EQ(drafts[1]->correct, (std::set<QString>{"a", "c"}));
  EXPECT_EQ(drafts[2]->type, s("truefalse"));
  EXPECT_EQ(drafts[2]->correct, (std::set<QString>{"a"}));
  EXPECT_EQ(again->form().passMarks, s("2.5"));
  EXPECT_EQ(again->form().negativeMark, s("0.25"));
  stack()->pop();

  // The key hash matches the keys written: the official grading accepts them, and a student
  // who gives exactly those answers scores full marks (1 + 2 + 1).
  EXPECT_FALSE(exam["keyHash"].toString().isEmpty());
  Value::Map answers;
  Value::List order;
  // Answers are built from the keys, and the question order follows the loaded list.
  for (const auto& q : questions) {
    order.emplace_back(q.id);
    Value::List chosen;
    for (const auto& k : keys[q.id]) chosen.emplace_back(k);
    answers[q.id] = Value(chosen);
  }
  seed("attempts/" + id + "_s1", {{"examId", id}, {"studentId", "s1"}, {"status", "submitted"},
                                  {"startedAt", Value(Timestamp{1700000100, 0})}, {"questionOrder", Value(order)},
                                  {"answers", Value(answers)}});
  app::AdminService admin;
  // The recompute touches the one seeded attempt, and matching every key scores 4.0.
  EXPECT_EQ(await(admin.recomputeExam(id)), 1);
  EXPECT_EQ(stored("attempts/" + id + "_s1")["score"], Value(4.0));
}

TEST_F(ExamEditorSaveTest, SaveRetriedAfterAFailureFillsTheSameExam) {
  ExamEditorScreen* e = openEditor();
  fillNewPaper(e);
  int refusals = 1;
  // Returning true refuses a commit. With refusals at 1, only the first commit that writes a
  // question is refused; every later one goes through.
  backend->refuseCommit = [&](const std::vector<plugins::WriteSpec>& writes) {
    for (const auto& w : writes) {
      if (w.path.contains(s("/questions/")) && refusals > 0) {
        --refusals;
        return true;
      }
    }
    return false;
  };
  save(true);
  ASSERT_TRUE(editor) << "a failed save keeps the editor open";
  ASSERT_FALSE(editor->messages().isEmpty());
  EXPECT_TRUE(editor->messages().last().startsWith(s("Save failed: "))) << editor->messages().last().toStdString();
  EXPECT_TRUE(editor->messages().last().contains(s("kept as a draft")));
  ASSERT_EQ(examIds().size(), 1u);
  // The failed save already created the exam as a draft and kept its id, which the retry reuses.
  EXPECT_EQ(editor->examId(), examIds()[0]) << "the new exam's id is kept at once";
  EXPECT_EQ(stored("exams/" + examIds()[0])["status"], Value("draft")) << "students never see the half-saved exam";
  EXPECT_FALSE(editor->isSaving());

  save(true);
  ASSERT_TRUE(runUntil([&] { return stack()->count() == 1; }));
  // Reusing that id means the retry fills the same exam instead of making a new one.
  ASSERT_EQ(examIds().size(), 1u) << "the retry made no second exam";
  const QString id = examIds()[0];
  EXPECT_EQ(stored("exams/" + id)["status"], Value("published"));
  EXPECT_EQ(idsIn("exams/" + id + "/questions").size(), 3u);
  EXPECT_EQ(idsIn("exams/" + id + "/keys").size(), 3u);
}

TEST_F(ExamEditorSaveTest, AttemptsStartedAfterLoadingRefuseTheSaveAndLockTheEditor) {
  seedExam();
  ExamEditorScreen* e = openEditor(s("ex"));
  ASSERT_FALSE(e->isLocked());
  e->form().drafts[0]->text = s("Unit of work?");
  // The attempt appears after the load, so the editor was unlocked when it opened. clear() then
  // leaves only the save's own commits to count.
  seedAttempt(s("student1"));
  backend->clear();

  save(true);
  EXPECT_EQ(questionCommits(), 0u) << "no question was written under a live attempt";
  EXPECT_EQ(stored("exams/ex/questions/q1")["text"], Value("Unit of force?"));
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->messages().last().startsWith(s("Save refused: students have started this exam")));
  ASSERT_TRUE(runUntil([&] { return editor && editor->phase() == Phase::form && editor->isLocked(); }));
  // The count shown is the one attempt found at save time.
  EXPECT_EQ(editor->shownCount(), 1);
}

TEST_F(ExamEditorSaveTest, BadNumbersAreRefusedWithNothingWritten) {
  seedExam();
  struct Case {
    const char* field;
    const char* text;
    const char* message;
  };
  // Each text is typed into the QLineEdit inside the widget named by the field. The last case goes
  // over question 1's single mark.
  const std::vector<Case> cases{
      {"negativeMark", "0,25", "Enter the negative mark as a number (for example 0.25)."},
      {"passMarks", "inf", "Enter the pass marks as a number (for example 10 or 12.5)."},
      {"duration", "100000", "Duration cannot be longer than 1440 minutes (24 hours)."},
      {"price", "12.5", "Enter a valid price in rupees (numbers only), or leave it blank for a free exam."},
      {"negativeMark", "1.5", "Negative mark (1.5) cannot be more than the marks of question 1 (1)."},
  };
  for (const auto& c : cases) {
    // A fresh editor for each case, popped again at the end of the case.
    ExamEditorScreen* e = openEditor(s("ex"));
    // Typed into the field, as an administrator would.
    auto* field = e->findChild<QWidget*>(s(c.field));
    ASSERT_TRUE(field) << c.field;
    auto* edit = field->findChild<QLineEdit*>();
    ASSERT_TRUE(edit);
    edit->setText(s(c.text));
    backend->clear();
    save(true);
    // Nothing applied shows that the checks run before any write.
    EXPECT_TRUE(backend->appliedSoFar().empty()) << c.field << " " << c.text;
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->messages().last(), s(c.message));
    stack()->pop();
    pump(10);
  }
  // The stored negative mark is still the seeded 0.25.
  EXPECT_EQ(stored("exams/ex")["negativeMark"], Value(0.25));
}

TEST_F(ExamEditorSaveTest, SaveKeepsThePublishStateAnotherAdministratorSet) {
  seedExam({{"status", "published"}});
  ExamEditorScreen* e = openEditor(s("ex"));
  e->form().description = s("Updated description.");
  // Meanwhile another administrator hides the exam and releases its results.
  seed("exams/ex", [&] {
    Value::Map m = storedMap("exams/ex").value();
    m["status"] = Value("draft");
    m["resultsPublished"] = Value(true);
    return m;
  }());

  // A draft save writes the description yet leaves status and resultsPublished as the other
  // administrator set them.
  save(false);
  ASSERT_TRUE(runUntil([&] { return stack()->count() == 1; }));
  const Value exam = stored("exams/ex");
  EXPECT_EQ(exam["status"], Value("draft"));
  EXPECT_EQ(exam["resultsPublished"], Value(true));
  EXPECT_EQ(exam["description"], Value("Updated description."));
}

TEST_F(ExamEditorSaveTest, SaveDraftOnAPublishedExamSaysItStaysPublished) {
  seedExam({{"status", "published"}});
  openEditor(s("ex"));
  editor->form().title = s("Physics Mock 1 (revised)");
  save(false);
  ASSERT_TRUE(runUntil([&] { return stack()->count() == 1; }));
  EXPECT_EQ(stored("exams/ex")["status"], Value("published"));
  // The confirmation is read from the labels of the current snack bar.
  auto* bar = ui::SnackBarHost::of(window.get())->current();
  ASSERT_TRUE(bar);
  QStringList texts;
  for (auto* l : bar->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(s("Changes saved. The exam stays published."))) << texts.join('|').toStdString();
}

TEST_F(ExamEditorSaveTest, ADeletedExamIsShownAsGoneAndNeverRecreated) {
  // "missing" was never seeded, so the editor opens in the gone phase.
  ExamEditorScreen* e = openEditor(s("missing"));
  EXPECT_EQ(e->phase(), Phase::gone);
  backend->clear();
  save(true);
  EXPECT_TRUE(backend->appliedSoFar().empty());
  EXPECT_TRUE(examIds().empty());
  EXPECT_TRUE(e->requestLeave()) << "nothing to lose on this page";
}

// An exam that cannot be read shows the failure page, not an empty form that would save a
// duplicate; nothing is written from it, and Retry loads the exam once the store answers.
TEST_F(ExamEditorSaveTest, ALoadFailureOffersRetryAndNeverAnEmptyForm) {
  seedExam({{"title", Value("Stored title")}});
  // With reads failing, the load ends in loadFailed instead of an empty form.
  backend->failReads = true;
  ExamEditorScreen* e = openEditor(s("ex"));
  ASSERT_EQ(e->phase(), Phase::loadFailed);
  auto* page = e->findChild<QWidget*>(s("editorLoadFailed"));
  ASSERT_TRUE(page);
  QStringList texts;
  for (auto* l : page->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(s("Couldn't load this exam."))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(s("Saving now would create a duplicate. Check your connection and try again.")));
  // isVisibleTo(e) checks visibility relative to the editor, so the result does not depend on the
  // window being shown.
  for (auto* field : e->findChildren<QLineEdit*>()) EXPECT_FALSE(field->isVisibleTo(e)) << "no form on this page";
  backend->clear();
  save(true);
  EXPECT_TRUE(backend->appliedSoFar().empty());
  EXPECT_EQ(examIds(), std::vector<QString>{s("ex")});

  backend->failReads = false;
  QPushButton* retry = nullptr;
  // The last push button on the page is taken as Retry.
  for (auto* b : page->findChildren<QPushButton*>()) retry = b;
  ASSERT_TRUE(retry);
  retry->click();
  // The wait is given 60000 ms.
  ASSERT_TRUE(runUntil([&] { return e->phase() == Phase::form; }, 60000));
  auto* title = e->findChild<app::FormField*>(s("title"));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->edit()->text(), s("Stored title"));
}

TEST_F(ExamEditorSaveTest, QuestionsWrittenButFieldsNotUnpublishesAndSaysSo) {
  seedExam({{"status", "published"}});
  openEditor(s("ex"));
  editor->form().drafts[0]->marksText = s("3");
  // Refuses only the single-write commit that updates exams/ex with a title, i.e. the exam's own
  // fields; question commits go through.
  backend->refuseCommit = [](const std::vector<plugins::WriteSpec>& writes) {
    // The exam's own fields: one update of the exam document carrying its title.
    return writes.size() == 1 && writes[0].path == s("exams/ex") && writes[0].data.count(s("title"));
  };
  save(true);
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->messages().last().contains(s("The questions were saved but the exam's details were not, so the exam "
                                                   "was unpublished")))
      << editor->messages().last().toStdString();
  // Questions were written (q1 now has 3 marks), so the exam is left as a draft rather than
  // published.
  EXPECT_EQ(stored("exams/ex")["status"], Value("draft"));
  EXPECT_EQ(stored("exams/ex/questions/q1")["marks"], Value(3.0));
}

TEST_F(ExamEditorSaveTest, TheWholeFormIsDisabledWhileSaving) {
  seedExam();
  openEditor(s("ex"));
  editor->form().title = s("Renamed");
  auto* form = editor->findChild<QWidget*>(s("editorForm"));
  ASSERT_TRUE(form);
  bool done = false;
  auto run = [&]() -> QCoro::Task<> {
    co_await editor->save(false);
    done = true;
  };
  // Started without awaiting, so the save stays suspended mid-way while the checks below run.
  run();
  // The save is now waiting on its first read: nothing can be typed into the form.
  ASSERT_FALSE(done);
  EXPECT_TRUE(editor->isSaving());
  EXPECT_FALSE(form->isEnabled());
  EXPECT_FALSE(editor->findChild<QPushButton*>(s("saveDraft"))->isEnabled());
  // requestLeave refuses while a save is running.
  EXPECT_FALSE(editor->requestLeave()) << "leaving waits for the save";
  ASSERT_TRUE(runUntil([&] { return done; }));
  ASSERT_TRUE(runUntil([&] { return stack()->count() == 1; }));
  EXPECT_EQ(stored("exams/ex")["title"], Value("Renamed"));
}

TEST_F(ExamEditorSaveTest, LockedExamSavesOnlyItsOpenFields) {
  seedExam();
  seedAttempt(s("student1"));
  openEditor(s("ex"));
  // The attempt existed before the open, so the editor loads locked and the publish button reads
  // "Save".
  ASSERT_TRUE(editor->isLocked());
  EXPECT_EQ(editor->findChild<QPushButton*>(s("publish"))->text(), s("Save"));
  editor->form().description = s("New words");
  editor->form().title = s("Ignored title");
  editor->form().folder = s("Physics Batch A");
  // Description and folder are saved, the title change is dropped, nothing under questions is
  // written, and the editor stays open.
  save(true);
  ASSERT_TRUE(editor) << "a locked save keeps the editor open";
  EXPECT_EQ(editor->messages().last(), s("Saved. Questions are locked."));
  const Value exam = stored("exams/ex");
  EXPECT_EQ(exam["description"], Value("New words"));
  EXPECT_EQ(exam["folder"], Value("Physics Batch A"));
  EXPECT_EQ(exam["title"], Value("Physics Mock 1"));
  EXPECT_EQ(questionCommits(), 0u);
  EXPECT_TRUE(editor->requestLeave()) << "what was saved does not count as unsaved";
}

TEST_F(ExamEditorSaveTest, StaleCounterLocksUntilRepaired) {
  // attemptCount 3 is stored with no attempt documents. The editor locks on the counter, and
  // repair sets it to the real count of 0.
  seedExam({{"attemptCount", 3}});
  openEditor(s("ex"));
  ASSERT_TRUE(editor->isLocked());
  EXPECT_EQ(editor->shownCount(), 3);
  auto* repair = editor->findChild<QPushButton*>(s("repairCount"));
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->text(), s("Repair count (3 → 0)"));
  await(editor->repairAttemptCount());
  EXPECT_EQ(stored("exams/ex")["attemptCount"], Value(0));
  EXPECT_FALSE(editor->isLocked());
  EXPECT_EQ(editor->messages().last(), s("Attempt count repaired to 0. The exam is editable again."));
}

TEST_F(ExamEditorSaveTest, LeavingWithEditsAsksFirst) {
  seedExam();
  openEditor(s("ex"));
  EXPECT_TRUE(editor->requestLeave()) << "no edits, no question";
  editor->form().title = s("Changed");
  // With an edit, requestLeave returns false and opens the confirm dialog instead.
  EXPECT_FALSE(editor->requestLeave());
  ASSERT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) != nullptr; }));
  ui::ModalRoute* dialog = ui::ModalRoute::topmost(window.get());
  EXPECT_EQ(dialog->objectName(), s("confirmDialog"));
  // Finishing with true discards the edit, so the stored title stays the seeded one.
  dialog->finish(true);  // "Discard"
  ASSERT_TRUE(runUntil([&] { return stack()->count() == 1; }));
  EXPECT_EQ(stored("exams/ex")["title"], Value("Physics Mock 1"));
}

TEST_F(ExamEditorSaveTest, TheAdminRouteOpensTheEditorOnTheExamOrANewOne) {
  seedExam();
  QWidget* home = stack()->top();
  // With an id, the route pushes an editor that loads that exam. Without one it pushes a new form
  // with no examId, already in the form phase.
  app::openExamEditor(home, s("ex"));
  auto* opened = qobject_cast<ExamEditorScreen*>(stack()->top());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->examId(), s("ex"));
  ASSERT_TRUE(runUntil([&] { return opened->phase() == Phase::form; }));
  EXPECT_EQ(opened->form().title, s("Physics Mock 1"));
  stack()->pop();
  app::openExamEditor(home);
  opened = qobject_cast<ExamEditorScreen*>(stack()->top());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->examId());
  EXPECT_EQ(opened->phase(), Phase::form);
}

}  // namespace
}  // namespace zel::test::editor
