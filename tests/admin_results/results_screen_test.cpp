#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "app/screens/admin/results_screen.h"
#include "app/services/admin_service.h"
#include "app/widgets/common/status_chip.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/base/channel_names.h"
#include "platform/engine/method_channel.h"

namespace zel::test::adminresults {
namespace {

using app::ResultsScreen;

Value ids(std::initializer_list<const char*> items) {
  Value::List l;
  for (const char* i : items) l.push_back(Value(i));
  return Value(l);
}

// More attempts than any one page or the old list cap of 300: every third one in progress.
constexpr int kAttempts = 350;
constexpr int kInProgress = kAttempts / 3;  // i % 3 == 2
constexpr int kSubmitted = kAttempts - kInProgress;

class ResultsScreenTest : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    // Two one-mark questions, keys q1 = [a], q2 = [b]; every submission answers q1 right and q2
    // wrong, so each scores 1 of 2 (50 %) and passes at 1 mark.
    seedAll({{"exams/mock", {{"title", "Mock: Set A/1"},
                             {"status", "published"},
                             {"resultMode", "after_publish"},
                             {"passMarks", 1.0},
                             {"createdAt", Value(Timestamp{1700000000, 0})}}},
             {"exams/mock/questions/q1", {{"order", 0}, {"text", "One"}, {"marks", 1.0}}},
             {"exams/mock/questions/q2", {{"order", 1}, {"text", "Two"}, {"marks", 1.0}}},
             {"exams/mock/keys/q1", {{"correct", ids({"a"})}}},
             {"exams/mock/keys/q2", {{"correct", ids({"b"})}}}});
    addAttempts("mock", kAttempts, {{"q1", ids({"a"})}, {"q2", ids({"c"})}});
    // The share function: copies the file where a user would have saved it.
    engine::MethodChannel(messenger.get(), QString::fromLatin1(channels::kShare))
        .setMethodCallHandler([this](const engine::MethodCall& call, const engine::MethodResult& result) {
          const QString target = saved.filePath(QStringLiteral("export.csv"));
          QFile::remove(target);
          QFile::copy(call.args["path"].toString(), target);
          result.success(Value::Map{{"status", "success"}, {"path", target}});
        });
  }

  void openOnExam() {
    app::ExamModel exam;
    exam.id = QStringLiteral("mock");
    exam.title = QStringLiteral("Mock: Set A/1");
    page = new ResultsScreen(exam);
    showPage(page);
  }
  QString summary() const { return find<QLabel>(QStringLiteral("summary"))->text(); }
  bool waitForSummary(const QString& text) const {
    return runUntil([&] { return summary() == text; });
  }
  std::vector<QWidget*> visibleCards() const {
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>(QStringLiteral("attemptCard")))
      if (w->isVisible()) out.push_back(w);
    return out;
  }
  int cards() const { return static_cast<int>(visibleCards().size()); }
  void search(const QString& text) {
    auto* field = window->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    field->selectAll();
    QTest::keyClicks(field, text);
  }

  QWidget* cardOf(const QString& id) const {
    for (QWidget* w : visibleCards())
      if (w->property("attemptId").toString() == id) return w;
    return nullptr;
  }
  QScrollArea* scrollArea() const { return find<QScrollArea>(QStringLiteral("attemptsScroll")); }
  int yInView(QWidget* w) const { return w->mapTo(scrollArea()->viewport(), QPoint(0, 0)).y(); }
  // Called at every look the test takes while the list changes: a card on screen has its place
  // in the list and a delete button of real size, never the empty box of a card not yet laid
  // out (a click at its middle would miss). The first card seen otherwise is kept.
  void noteUnlaidCards() {
    if (!unlaid.isEmpty()) return;
    for (QWidget* card : visibleCards()) {
      auto* del = card->findChild<QWidget*>(QStringLiteral("deleteAttempt"));
      if (card->size().isEmpty() || !del || del->size().isEmpty() ||
          !card->parentWidget()->rect().contains(card->geometry()))
        unlaid = card->property("attemptId").toString();
    }
  }

  QTemporaryDir saved;
  ResultsScreen* page = nullptr;
  QString unlaid;
};

TEST_F(ResultsScreenTest, RecomputeAndExportCoverEveryAttemptWithTheRightFigures) {
  openOnExam();
  const QString before = QStringLiteral("%1 attempts · %2 submitted · avg — · %2 ungraded · 0 passed").arg(kAttempts).arg(kSubmitted);
  ASSERT_TRUE(waitForSummary(before)) << summary().toStdString();
  // The list shows a first page and says there is more.
  ASSERT_TRUE(runUntil([&] { return cards() > 0; }));
  EXPECT_LT(cards(), kAttempts);
  EXPECT_TRUE(find<QWidget>(QStringLiteral("capBanner"))->isVisible());

  click(find<QPushButton>(QStringLiteral("recompute")));
  ASSERT_TRUE(runUntil([&] { return dialogButton(QStringLiteral("Recompute")) != nullptr; }));
  click(dialogButton(QStringLiteral("Recompute")));
  EXPECT_TRUE(waitForToast(QStringLiteral("Recomputed %1 submission(s) from stored answers + keys.").arg(kSubmitted)));
  const QString after = QStringLiteral("%1 attempts · %2 submitted · avg 50.0% · %2 passed").arg(kAttempts).arg(kSubmitted);
  ASSERT_TRUE(waitForSummary(after)) << summary().toStdString();

  // Export while a search narrows the list: still every attempt.
  search(QStringLiteral("Student 7"));
  ASSERT_TRUE(runUntil([&] { return cards() > 0 && cards() < 50; }));
  click(find<QPushButton>(QStringLiteral("exportCsv")));
  const QString target = saved.filePath(QStringLiteral("export.csv"));
  EXPECT_TRUE(waitForToast(QStringLiteral("Exported %1 rows to %2.").arg(kAttempts).arg(target))) << toastText().toStdString();
  EXPECT_FALSE(page->exporting());

  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList rows = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
  ASSERT_EQ(rows.size(), kAttempts + 1);
  int graded = 0;
  int inProgress = 0;
  for (qsizetype i = 1; i < rows.size(); ++i) {
    const QStringList cells = rows[i].split(u',');
    ASSERT_EQ(cells.size(), 13) << rows[i].toStdString();
    if (cells[3].isEmpty()) {
      ++inProgress;
      continue;
    }
    ++graded;
    EXPECT_EQ(cells.mid(3, 7), (QStringList{"1.0", "2.0", "50.0", "PASS", "1", "1", "0"})) << rows[i].toStdString();
  }
  EXPECT_EQ(graded, kSubmitted);
  EXPECT_EQ(inProgress, kInProgress);
}

// The rows loaded follow the store while the list keeps its pages: another connection to the
// store file (another app, the server) starts an attempt and hands one in that sits on the
// second page; both show in the open list, and the summary follows.
TEST_F(ResultsScreenTest, LoadedRowsFollowWhatAnotherConnectionWrites) {
  openOnExam();
  ASSERT_TRUE(waitForSummary(QStringLiteral("%1 attempts · %2 submitted · avg — · %2 ungraded · 0 passed").arg(kAttempts).arg(kSubmitted)));
  // The newest page and the next one under it: more than one page, fewer than all.
  ASSERT_TRUE(runUntil([&] {
    noteUnlaidCards();
    return cards() >= 100;
  }, 60000)) << cards();
  EXPECT_LT(cards(), kAttempts);
  EXPECT_TRUE(find<QWidget>(QStringLiteral("capBanner"))->isVisible());
  // i = 278 is in progress, the 72nd newest: on the second page.
  const QString handedIn = QStringLiteral("mock_s00278");
  ASSERT_TRUE(runUntil([&] {
    for (const auto& a : page->shownAttempts())
      if (a.id == handedIn) return a.inProgress();
    return false;
  }));
  pump(200);

  // The administrator reads a third of the way down, the keyboard on one card's delete button.
  QScrollBar* bar = scrollArea()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum() / 3);
  QWidget* reading = nullptr;
  for (QWidget* w : visibleCards())
    if (yInView(w) >= 0 && (!reading || yInView(w) < yInView(reading))) reading = w;
  ASSERT_TRUE(reading);
  ASSERT_NE(reading->property("attemptId").toString(), handedIn);
  const int readingY = yInView(reading);
  QPointer<QWidget> focused = reading->findChild<QWidget*>(QStringLiteral("deleteAttempt"));
  window->activateWindow();
  focused->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(runUntil([&] { return focused->hasFocus(); }));
  QHash<QString, QPointer<QWidget>> before;
  for (QWidget* w : visibleCards()) before.insert(w->property("attemptId").toString(), w);

  std::shared_ptr<plugins::EmbeddedBackend> other = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  Value::Map submitted = *storedMap("attempts/" + handedIn);
  submitted["status"] = "submitted";
  submitted["submittedAt"] = Value(Timestamp{1700009000, 0});
  submitted["score"] = 2.0;
  submitted["totalMarks"] = 2.0;
  submitted["percentage"] = 100.0;
  submitted["passed"] = true;
  other->commit({{plugins::WriteOp::Set, "attempts/" + handedIn, submitted, {}},
                 {plugins::WriteOp::Set, QStringLiteral("attempts/mock_late"),
                  Value::Map{{"examId", "mock"}, {"studentId", "late"}, {"studentName", "Latecomer"},
                             {"status", "in_progress"}, {"startedAt", Value(Timestamp{1700005000, 0})},
                             {"violationCount", 0}},
                  {}}},
                {});

  ASSERT_TRUE(runUntil([&] {
    noteUnlaidCards();
    const auto& shown = page->shownAttempts();
    return !shown.isEmpty() && shown.front().id == QStringLiteral("mock_late");
  }, 60000));
  ASSERT_TRUE(runUntil([&] {
    noteUnlaidCards();
    for (const auto& a : page->shownAttempts())
      if (a.id == handedIn) return !a.inProgress() && a.score == 2.0;
    return false;
  }, 60000));
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
    noteUnlaidCards();
  }
  EXPECT_TRUE(unlaid.isEmpty()) << "on screen before it was laid out: " << unlaid.toStdString();
  QWidget* card = cardOf(handedIn);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->findChild<app::ScoreBadge*>());
  ASSERT_TRUE(cardOf(QStringLiteral("mock_late")));

  // Only the two rows that changed have new cards; the rest are the very widgets they were, so
  // the keyboard stays where it was and the card being read stays where it was on screen,
  // though a row arrived above it.
  int kept = 0;
  for (auto it = before.cbegin(); it != before.cend(); ++it) {
    if (it.key() == handedIn) continue;
    QWidget* now = cardOf(it.key());
    if (!now) continue;
    EXPECT_EQ(now, it.value().data()) << it.key().toStdString();
    ++kept;
  }
  EXPECT_GT(kept, 90);
  ASSERT_TRUE(focused);
  EXPECT_TRUE(focused->hasFocus());
  EXPECT_EQ(yInView(reading), readingY);
  // Still paged: the rows loaded, not every attempt.
  EXPECT_LT(cards(), kAttempts);
  EXPECT_TRUE(waitForSummary(QStringLiteral("%1 attempts · %2 submitted · avg 100.0% · %3 ungraded · 1 passed")
                                 .arg(kAttempts + 1)
                                 .arg(kSubmitted + 1)
                                 .arg(kSubmitted)))
      << summary().toStdString();
}

// "Publish results" releases them in the store, the chip and the button follow the exam, and
// "Hide results" takes them back; a failed write says so and changes nothing.
TEST_F(ResultsScreenTest, PublishAndHideFollowTheStore) {
  openOnExam();
  auto* publish = find<QPushButton>(QStringLiteral("publishResults"));
  ASSERT_TRUE(publish);
  const auto chip = [&] {
    auto* c = find<app::StatusChip>(QStringLiteral("resultsChip"));
    return c ? c->text() : QString();
  };
  ASSERT_TRUE(runUntil([&] { return publish->text() == QStringLiteral("Publish results") && chip() == QStringLiteral("results hidden"); }));
  click(publish);
  ASSERT_TRUE(runUntil([&] { return stored("exams/mock")["resultsPublished"] == Value(true); }));
  ASSERT_TRUE(runUntil([&] { return publish->text() == QStringLiteral("Hide results") && chip() == QStringLiteral("results published"); }));
  EXPECT_EQ(toastText(), QString());

  backend->failing = true;
  backend->failPrefix = QStringLiteral("exams/");
  click(publish);
  ASSERT_TRUE(runUntil([&] { return toastText().startsWith(QStringLiteral("Failed: ")); }, 10000)) << toastText().toStdString();
  EXPECT_EQ(stored("exams/mock")["resultsPublished"], Value(true));
  EXPECT_EQ(publish->text(), QStringLiteral("Hide results"));
  backend->failing = false;

  click(publish);
  ASSERT_TRUE(runUntil([&] { return stored("exams/mock")["resultsPublished"] == Value(false); }));
  ASSERT_TRUE(runUntil([&] { return publish->text() == QStringLiteral("Publish results") && chip() == QStringLiteral("results hidden"); }));
}

TEST_F(ResultsScreenTest, SearchFindsAttemptsBeyondTheLoadedPages) {
  openOnExam();
  ASSERT_TRUE(runUntil([&] { return cards() > 0; }));
  // The oldest start, so the last of every page.
  const QString roll = QStringLiteral("sid00000");
  search(roll);
  ASSERT_TRUE(runUntil([&] { return page->shownAttempts().size() == 1 && cards() == 1; }));
  EXPECT_EQ(page->shownAttempts().front().rollNo.value_or(QString()), QStringLiteral("SID00000"));

  search(QStringLiteral("nobody-like-this"));
  ASSERT_TRUE(runUntil([&] { return find<QLabel>(QStringLiteral("title")) &&
                                    find<QLabel>(QStringLiteral("title"))->text() == QStringLiteral("No students matched."); }));
}

TEST_F(ResultsScreenTest, DeletingAnAttemptOfADeletedExamReportsSuccess) {
  openOnExam();
  ASSERT_TRUE(runUntil([&] { return cards() > 0; }));
  remove("exams/mock");
  const QString first = page->shownAttempts().front().id;
  const QString name = page->shownAttempts().front().studentName;
  click(visibleCards().front()->findChild<QAbstractButton*>(QStringLiteral("deleteAttempt")));
  ASSERT_TRUE(runUntil([&] { return dialogButton(QStringLiteral("Delete")) != nullptr; }));
  click(dialogButton(QStringLiteral("Delete")));
  EXPECT_TRUE(waitForToast(name + QStringLiteral("'s submission deleted.")));
  EXPECT_FALSE(exists("attempts/" + first));
}

TEST(ResultsExportName, EveryOtherUnitBecomesAnUnderscore) {
  struct Case {
    const char* title;
    const char* name;
  } cases[] = {
      {"Class 10 Maths (Set A)", "results_Class_10_Maths__Set_A_"},
      {"गणित", "results_____"},
      {"Emoji 😀", "results_Emoji___"},
      {"a-b_c", "results_a-b_c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResultsScreen::exportBaseName(QString::fromUtf8(c.title)), QString::fromUtf8(c.name)) << c.title;
}

TEST(ResultsSummaryText, FollowsTheGradedAndSubmittedCounts) {
  auto attempt = [](bool inProgress, std::optional<double> pct, std::optional<bool> passed) {
    app::AttemptModel a;
    a.status = inProgress ? QStringLiteral("in_progress") : QStringLiteral("submitted");
    a.percentage = pct;
    a.passed = passed;
    return a;
  };
  EXPECT_EQ(app::ResultsSummary::of({}).text(), QString());
  EXPECT_EQ(app::ResultsSummary::of(QList<app::AttemptModel>(5, attempt(true, {}, {}))).text(),
            QStringLiteral("5 attempt(s), none submitted yet"));
  EXPECT_EQ(app::ResultsSummary::of(QList<app::AttemptModel>(4, attempt(false, {}, {}))).text(),
            QStringLiteral("4 attempts · 4 submitted · avg — · 4 ungraded · 0 passed"));
  EXPECT_EQ(app::ResultsSummary::of({attempt(false, 70, true), attempt(false, 59, false), attempt(false, {}, {}),
                                     attempt(true, {}, {})})
                .text(),
            QStringLiteral("4 attempts · 3 submitted · avg 64.5% · 1 ungraded · 1 passed"));
}

}  // namespace
}  // namespace zel::test::adminresults
