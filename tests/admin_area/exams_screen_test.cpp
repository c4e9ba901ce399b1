// The exam list through the real plug-ins and store: paging to the oldest exam, search and
// folders that ask the store, publishing, and deletion with its typed confirmations.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "admin_fixture.h"
#include "app/screens/admin/admin_routes.h"
#include "app/screens/admin/exam_editor_screen.h"
#include "app/screens/admin/exams_screen.h"
#include "app/widgets/admin/paged_list.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"

namespace zel::test {
namespace {

using app::ExamsScreen;

// Runs the task and raises the flag when it has ended.
QCoro::Task<> finished(QCoro::Task<> task, bool* ended) {
  // Awaiting the task inside this wrapper lets a test spawn work that stops at a dialog and later
  // poll the flag to learn that the work has returned.
  co_await std::move(task);
  *ended = true;
}

class ExamsScreenTest : public AdminFixture {
 protected:
  ExamsScreen* open() {
    auto* screen = new ExamsScreen;
    showPage(screen);
    // Every test starts from a list whose first page has arrived and that is not loading another.
    EXPECT_TRUE(runUntil([&] { return screen->loader()->firstPageLoaded() && !screen->loader()->isLoading(); }));
    return screen;
  }
  static QStringList ids(const ExamsScreen* s) {
    QStringList out;
    for (const auto& e : s->shownExams()) out << e.id;
    return out;
  }
  // Loads pages until the list is complete.
  static void loadAll(ExamsScreen* s) {
    // One page is requested at a time, and the next request waits until the previous one has
    // finished loading.
    while (!s->loader()->atEnd()) {
      s->loader()->loadMore();
      ASSERT_TRUE(runUntil([&] { return !s->loader()->isLoading(); }));
    }
  }
  static bool settled(ExamsScreen* s) { return s->loader()->firstPageLoaded() && !s->loader()->isLoading(); }
  void typeConfirmation(const QString& dialogName, const QString& text) {
    // Dialogs are found by object name among the open modal routes, and the confirmation text goes
    // into the field named confirmField.
    ui::ModalRoute* route = dialog(dialogName);
    ASSERT_TRUE(route) << dialogName.toStdString();
    auto* field = route->findChild<QLineEdit*>(QStringLiteral("confirmField"));
    ASSERT_TRUE(field);
    field->setText(text);
  }
  QPushButton* confirmButton(const QString& dialogName) {
    ui::ModalRoute* route = dialog(dialogName);
    return route ? route->findChild<QPushButton*>(QStringLiteral("confirmButton")) : nullptr;
  }
  void seedExams(int count) {
    Docs docs;
    for (int i = 0; i < count; ++i)
      docs.push_back({QStringLiteral("exams/e%1").arg(i, 4, 10, QLatin1Char('0')),
                      examDoc(QStringLiteral("Paper %1").arg(i), i + 1, {{"folder", "Class 10"}})});
    seedAll(docs);
  }
};

TEST_F(ExamsScreenTest, PagingReachesThe201stExamAndItsEditor) {
  seedExams(260);
  // The oldest exam: the 261st from the top of the list.
  seed("exams/oldest", examDoc("Linear algebra test", 0, {{"folder", "NDA"}}));
  ExamsScreen* screen = open();
  ASSERT_LT(screen->shownExams().size(), 200);
  EXPECT_FALSE(ids(screen).contains("oldest"));

  loadAll(screen);
  ASSERT_EQ(screen->shownExams().size(), 261);
  EXPECT_EQ(ids(screen).back(), QStringLiteral("oldest"));
  // removeDuplicates returns how many entries it dropped, so 0 means no exam came twice across
  // pages.
  EXPECT_EQ(ids(screen).removeDuplicates(), 0);

  // Its card leads to the editor of that exam.
  QWidget* card = nullptr;
  // Cards carry their exam id as a property, and the last card with the matching id is kept.
  for (QWidget* w : screen->findChildren<QWidget*>(QStringLiteral("examCard")))
    if (w->property("examId").toString() == QLatin1String("oldest")) card = w;
  ASSERT_TRUE(card);
  card->findChild<QPushButton*>(QStringLiteral("examEdit"))->click();
  ASSERT_TRUE(runUntil([&] { return stack->count() == 2; }));
  auto* editor = qobject_cast<app::ExamEditorScreen*>(stack->top());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->examId(), QStringLiteral("oldest"));
}

TEST_F(ExamsScreenTest, SearchAndFoldersAskTheStoreNotTheLoadedPage) {
  seedExams(260);
  seed("exams/oldest", examDoc("Linear algebra test", 0, {{"folder", "NDA"}}));
  seed("exams/general1", examDoc("Revision sheet", 300, {{"folder", ""}}));
  Value::Map noFolder = examDoc("Grammar drill", 301);
  seed("exams/general2", noFolder);
  seed("exams/lower", examDoc("Lower case folder", 302, {{"folder", "class 10"}}));
  seed("exams/zeta", examDoc("Zeta", 303, {{"folder", "Zeta club"}}));
  seed("exams/alpha", examDoc("Alpha", 304, {{"folder", "Alpha club"}}));
  ExamsScreen* screen = open();

  // Every exam of the store is counted, whatever the page shows.
  ASSERT_TRUE(runUntil([&] { return !screen->folderItems().isEmpty(); }));
  // The counts cover the whole store. An empty folder and a missing folder both fall under
  // "General (2)", and folder names are told apart by case, so "class 10" stands apart from "Class
  // 10".
  EXPECT_EQ(screen->folderItems(), (QStringList{"Class 10 (260)", "NDA (1)", "General (2)", "Alpha club (1)",
                                                "Zeta club (1)", "class 10 (1)"}));

  struct Case {
    const char* query;
    std::optional<QString> folder;
    QStringList expected;
  };
  // These cases show that search ignores case and surrounding spaces and combines with the folder.
  // A blank query matches everything in the folder, and General lists general2 (301) before
  // general1 (300).
  const Case cases[] = {
      {"ALGEBRA", std::nullopt, {"oldest"}},
      {"  algebra  ", QStringLiteral("NDA"), {"oldest"}},
      {"algebra", QStringLiteral("Class 10"), {}},
      {"", QStringLiteral("General"), {"general2", "general1"}},
      {"   ", QStringLiteral("class 10"), {"lower"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The folder is set before the query, and each case waits until the list has settled on the
    // expected ids.
    screen->selectFolder(c.folder);
    screen->setQuery(QString::fromUtf8(c.query));
    ASSERT_TRUE(runUntil([&] { return settled(screen) && ids(screen) == c.expected; }))
        << ids(screen).join(',').toStdString();
    // A search with no matches must show the no-match view rather than an empty list.
    if (c.expected.isEmpty()) {
      EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("examsNoMatch")));
    }
  }
}

TEST_F(ExamsScreenTest, PublishingIsRefusedWithoutQuestionsAndUnpublishingAsks) {
  seed("exams/empty", examDoc("Empty paper", 1, {{"status", "draft"}, {"questionCount", 0}}));
  seed("exams/closed", examDoc("Closed paper", 2, {{"status", "closed"}, {"questionCount", 5}}));
  seed("exams/live", examDoc("Live paper", 3, {{"status", "published"}, {"questionCount", 5}}));
  ExamsScreen* screen = open();
  const auto exam = [&](const char* id) {
    for (const auto& e : screen->shownExams())
      if (e.id == QLatin1String(id)) return e;
    return app::ExamModel{};
  };
  const auto status = [&](const char* id) { return stored(QStringLiteral("exams/") + id)["status"].toString(); };

  // Publishing asks nothing, so the call can be awaited to its end. An exam with no questions
  // stays a draft, and the bar explains why.
  await(screen->togglePublish(exam("empty")));
  EXPECT_EQ(status("empty"), QStringLiteral("draft"));
  EXPECT_EQ(shownBarText(), QStringLiteral("Publish failed — Add questions before publishing."));

  // A closed exam with questions goes live without a question.
  await(screen->togglePublish(exam("closed")));
  EXPECT_EQ(status("closed"), QStringLiteral("published"));
  EXPECT_EQ(shownBarText(), QStringLiteral("\"Closed paper\" is live for students."));
  ASSERT_TRUE(runUntil([&] { return exam("closed").status == QLatin1String("published"); })) << "the card follows";

  // Unpublishing asks; a dismissed dialog changes nothing, a yes sets draft, never closed.
  bool ended = false;
  // The dialog stops the task, so it is spawned through finished to learn when a dismissal has let
  // it return.
  spawn(finished(screen->togglePublish(exam("live")), &ended), "test");
  ASSERT_TRUE(dialog("unpublishDialog"));
  // Dismissing by the barrier counts as a no, so the exam stays published.
  dialog("unpublishDialog")->dismissByBarrier();
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_EQ(status("live"), QStringLiteral("published"));
  // This second spawn needs no flag, because the test polls the stored status instead.
  spawn(screen->togglePublish(exam("live")), "test");
  answer("unpublishDialog", true);
  ASSERT_TRUE(runUntil([&] { return status("live") == QLatin1String("draft"); }));
  ASSERT_TRUE(runUntil([&] { return shownBarText() == QLatin1String("\"Live paper\" is now hidden from students."); }));
}

TEST_F(ExamsScreenTest, DeletingAnExamStudentsPaidForNamesThePaidOrdersAndAsksForTheTypedWord) {
  seed("exams/paid", examDoc("Paid paper", 1, {{"priceInr", 499}, {"folder", "NDA"}}));
  // at() supplies fixed times from the fixture, and the two times give each order both a creation
  // time and a verification time.
  const auto order = [](const char* name, const char* utr, bool grant) {
    Value::Map o{{"examId", "paid"}, {"studentName", name}, {"amountInr", 499}, {"utr", utr}, {"status", "verified"},
                 {"createdAt", Value(at(5))}, {"verifiedAt", Value(at(6))}};
    if (grant) o["grantedBy"] = true;
    return o;
  };
  seed("orders/paid_s1", order("Diya Patel", "512345678901", false));
  seed("orders/paid_s2", order("Aarav Sharma", "612345678901", false));
  seed("orders/paid_s3", order("Kabir Singh", "GRANTED", true));
  ExamsScreen* screen = open();
  const app::ExamModel exam = screen->shownExams().front();

  bool ended = false;
  // The plain delete dialog comes first. Because paid orders exist, accepting it opens the typed
  // dialog that lists them.
  spawn(finished(screen->deleteExam(exam), &ended), "test");
  answer("deleteDialog", true);
  ui::ModalRoute* typed = dialog("paidDeleteDialog");
  ASSERT_TRUE(typed);
  QStringList texts;
  for (QLabel* l : typed->findChildren<QLabel*>()) texts << l->text();
  const QString text = texts.join('\n');
  EXPECT_TRUE(text.contains("Diya Patel · ₹499")) << text.toStdString();
  EXPECT_TRUE(text.contains("Aarav Sharma · ₹499"));
  // Kabir Singh's order has utr "GRANTED" and the grantedBy mark, and it must be left out of the
  // list of payments.
  EXPECT_FALSE(text.contains("Kabir Singh")) << "a free grant is no payment";

  struct Typed {
    const char* text;
    bool enabled;
  };
  // The button enables only for the exact uppercase word. Surrounding spaces are ignored, while
  // lowercase and partial words are refused.
  for (const Typed& t : {Typed{"", false}, Typed{"delete", false}, Typed{"DELET", false}, Typed{"  DELETE ", true}}) {
    typeConfirmation("paidDeleteDialog", QString::fromUtf8(t.text));
    EXPECT_EQ(confirmButton("paidDeleteDialog")->isEnabled(), t.enabled) << t.text;
  }
  // Answering no to the typed dialog ends the whole delete task, and the exam stays.
  answer("paidDeleteDialog", false);
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_TRUE(exists("exams/paid")) << "cancelled: nothing deleted";

  spawn(screen->deleteExam(exam), "test");
  answer("deleteDialog", true);
  typeConfirmation("paidDeleteDialog", QStringLiteral("DELETE"));
  confirmButton("paidDeleteDialog")->click();
  ASSERT_TRUE(runUntil([&] { return !exists("exams/paid"); }));
  // Deleting an exam removes neither its orders nor the payment records they hold.
  EXPECT_TRUE(exists("orders/paid_s1")) << "payment records stay";
  ASSERT_TRUE(runUntil([&] { return screen->shownExams().isEmpty(); }));
}

TEST_F(ExamsScreenTest, AnExamWithSubmissionsIsDeletedOnlyAfterTheTypedConfirmation) {
  // With an attempt count of 1 and a submitted attempt, the plain delete is refused and the force
  // dialog follows.
  seed("exams/sat", examDoc("Sat paper", 1, {{"attemptCount", 1}}));
  seed("attempts/sat_s1", {{"examId", "sat"}, {"studentId", "s1"}, {"status", "submitted"}, {"startedAt", Value(at(3))}});
  ExamsScreen* screen = open();
  const app::ExamModel exam = screen->shownExams().front();

  spawn(screen->deleteExam(exam), "test");
  answer("deleteDialog", true);
  ASSERT_TRUE(dialog("forceDeleteDialog"));
  EXPECT_TRUE(exists("exams/sat")) << "refused without force";
  typeConfirmation("forceDeleteDialog", QStringLiteral("delete"));
  EXPECT_FALSE(confirmButton("forceDeleteDialog")->isEnabled());
  typeConfirmation("forceDeleteDialog", QStringLiteral("DELETE"));
  confirmButton("forceDeleteDialog")->click();
  // A forced delete removes the exam together with its attempts.
  ASSERT_TRUE(runUntil([&] { return !exists("exams/sat") && !exists("attempts/sat_s1"); }));
}

TEST_F(ExamsScreenTest, ComingBackFromAPushedPageReadsTheListAgain) {
  seed("exams/a", examDoc("Old title", 1));
  ExamsScreen* screen = open();
  screen->findChild<QPushButton*>(QStringLiteral("examEdit"))->click();
  ASSERT_TRUE(runUntil([&] { return stack->count() == 2 && !stack->isAnimating(); }));
  // What the editor would have written meanwhile.
  seed("exams/a", examDoc("New title", 1));
  seed("exams/b", examDoc("Brand new", 2));
  stack->pop();
  // b has the higher order value, so it comes first, and a must show its new title.
  ASSERT_TRUE(runUntil([&] {
    return settled(screen) && ids(screen) == QStringList{"b", "a"} && screen->shownExams().back().title == "New title";
  })) << ids(screen).join(',').toStdString();
}

TEST_F(ExamsScreenTest, TheTopOfTheListFollowsTheStore) {
  seedExams(40);
  ExamsScreen* screen = open();
  const auto title = [&](const QString& id) {
    for (const auto& e : screen->shownExams())
      if (e.id == id) return e.title;
    return QString();
  };
  // Another administrator adds, renames and deletes.
  seed("exams/new", examDoc("Added elsewhere", 500, {{"folder", "Class 10"}}));
  // With order value 500, the exam added elsewhere belongs at the top, which the open list must
  // pick up by itself.
  ASSERT_TRUE(runUntil([&] { return !screen->shownExams().isEmpty() && screen->shownExams().front().id == "new"; }));
  seed("exams/e0039", examDoc("Renamed elsewhere", 40, {{"folder", "Class 10"}}));
  ASSERT_TRUE(runUntil([&] { return title("e0039") == QLatin1String("Renamed elsewhere"); }));
  // A document deleted elsewhere must leave the list, and no other exam may be doubled in its
  // place.
  remove("exams/e0038");
  ASSERT_TRUE(runUntil([&] { return !ids(screen).contains("e0038"); }));
  EXPECT_EQ(ids(screen).removeDuplicates(), 0);

  // A search watches its own matches.
  screen->setQuery("elsewhere");
  // Only the two titles containing "elsewhere" match, newest first.
  ASSERT_TRUE(runUntil([&] { return settled(screen) && ids(screen) == QStringList{"new", "e0039"}; }));
  seed("exams/late", examDoc("Also elsewhere", 501, {{"folder", "NDA"}}));
  seed("exams/other", examDoc("Unrelated", 502, {{"folder", "NDA"}}));
  // "late" matches and is newest, so it goes to the top, while "Unrelated" must not appear.
  ASSERT_TRUE(runUntil([&] { return ids(screen) == QStringList{"late", "new", "e0039"}; }))
      << ids(screen).join(',').toStdString();
}

TEST(ExamsScreenText, CleansErrorsAndDescribesCards) {
  const QString long140(140, QLatin1Char('x'));
  // The "Exception:" prefix and surrounding spaces are removed. Exactly 140 characters stay whole,
  // and a 141st is cut to 140 plus an ellipsis.
  EXPECT_EQ(ExamsScreen::cleanError("Exception:   " + long140 + "  "), long140);
  EXPECT_EQ(ExamsScreen::cleanError("Exception: " + long140 + "y"), long140 + QStringLiteral("…"));
  // Messages without the prefix pass through unchanged.
  EXPECT_EQ(ExamsScreen::cleanError("[unavailable] down"), QStringLiteral("[unavailable] down"));

  app::ExamModel e;
  e.folder = "Class 10";
  e.examType = "Full Test";
  e.questionCount = 25;
  e.durationMin = 60;
  e.totalMarks = 100;
  e.priceInr = 49;
  // 60 minutes reads "1 hr", and the price appears only when it is non-zero.
  EXPECT_EQ(ExamsScreen::cardFacts(e), QStringLiteral("Class 10 · Full Test · 25 questions · 1 hr · 100 marks · ₹49"));
  e.folder.clear();
  e.examType.clear();
  e.priceInr = 0;
  // An empty folder reads "General", and an empty exam type is left out of the facts entirely.
  EXPECT_EQ(ExamsScreen::cardFacts(e), QStringLiteral("General · 25 questions · 1 hr · 100 marks"));
}

}  // namespace
}  // namespace zel::test
