/*
 * Tests the admin results screen in its exam chooser and on one exam, using AdminFixture to seed
 * the store, show the page and wait on asynchronous updates. The first test checks that attempts
 * whose exam document is missing are counted on an orphans card and that confirming "Delete"
 * removes only those. The second opens on an exam and checks that "switchExam" clears the chosen
 * exam and brings back the chooser. The third turns live loading off and feeds exams and orphan
 * counts by hand. It tracks the exam cards by widget identity to show they are rebuilt only when
 * what they display changes.
 */
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "app/screens/admin/results_screen.h"

namespace zel::test::adminresults {
namespace {

using app::ResultsScreen;

class ResultsChooserTest : public AdminFixture {};

TEST_F(ResultsChooserTest, OrphansAloneShowTheirCardAndCleanUpDeletesThem) {
  // Three submissions whose exam is gone, one whose exam exists (it stays).
  addAttempts("gone", 3, {});
  // This exam document exists, so its one attempt is not an orphan and it makes the single chooser
  // card counted below.
  seed("exams/kept", {{"title", "Kept exam"}, {"status", "published"}, {"createdAt", Value(Timestamp{1700000000, 0})}});
  addAttempts("kept", 1, {});
  showPage(new ResultsScreen);
  // The page fills in asynchronously, so runUntil polls; find may return null until the label is
  // built, which is why the null test comes first.
  ASSERT_TRUE(runUntil([&] { return find<QLabel>("orphanTitle") && find<QLabel>("orphanTitle")->isVisible(); }));
  EXPECT_EQ(find<QLabel>("orphanTitle")->text(), "3 orphaned submission(s)");
  EXPECT_EQ(window->findChildren<QWidget*>("examChoice").size(), 1);

  click(find<QPushButton>("cleanUp"));
  ASSERT_TRUE(runUntil([&] { return dialogButton("Delete") != nullptr; }));
  click(dialogButton("Delete"));
  EXPECT_TRUE(waitForToast("3 orphaned submission(s) deleted — the dashboard count updates in a few seconds."));
  // Only the kept exam's single attempt survives; the three "gone" attempts are the ones removed.
  EXPECT_EQ(idsIn("attempts"), std::vector<QString>{"kept_s00000"});
  ASSERT_TRUE(runUntil([&] { return find<QLabel>("orphanTitle") == nullptr; }));
}

TEST_F(ResultsChooserTest, AnExamOpensOnItsResultsAndSwitchLeadsToTheChooser) {
  seed("exams/e1", {{"title", "Physics Mock"}, {"status", "published"}, {"createdAt", Value(Timestamp{1700000000, 0})}});
  app::ExamModel exam;
  exam.id = "e1";
  exam.title = "Physics Mock";
  auto* page = new ResultsScreen(exam);
  showPage(page);
  // An empty summary goes with an exam that has no attempts, which is also why export stays
  // disabled.
  ASSERT_TRUE(runUntil([&] { return find<QLabel>("summary") && find<QLabel>("summary")->text().isEmpty(); }));
  EXPECT_FALSE(find<QPushButton>("exportCsv")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("publishResults")->isVisible());  // results come at once
  click(find<QPushButton>("switchExam"));
  // An empty chosenExam() together with an "examChoice" card means the chooser is showing again.
  ASSERT_TRUE(runUntil([&] { return !page->chosenExam() && find<QWidget>("examChoice") != nullptr; }));
}


// The page keeps its cards while the exams and the orphan count arrive one after the other and
// while a provider hands the same list again: only a change of what is shown builds them anew.
TEST_F(ResultsChooserTest, TheCardsAreBuiltOnceWhileTheExamsAndTheOrphanCountArrive) {
  using Exams = state::AsyncValue<QList<app::ExamModel>>;
  QList<app::ExamModel> exams;
  for (int i = 0; i < 3; ++i) {
    app::ExamModel e;
    e.id = QString("e%1").arg(i);
    e.title = QString("Mock %1").arg(i);
    e.status = "published";
    exams.append(e);
  }
  // With live off, the test alone drives the page through setExams and setOrphans.
  auto* page = new ResultsScreen(std::nullopt, ResultsScreen::Options{.live = false});
  showPage(page);
  page->setExams(Exams::loading());
  page->setExams(Exams::data(exams));
  // The cards are looked up without running the event loop, so setExams must build them
  // synchronously.
  const QList<QWidget*> built = window->findChildren<QWidget*>("examChoice");
  ASSERT_EQ(built.size(), 3);
  // QPointer goes null if a card is deleted, so cardsKept catches a rebuild even when a new widget
  // reuses the old address.
  QList<QPointer<QWidget>> cards;
  for (QWidget* w : built) cards.append(w);
  // The cards on screen are the very widgets built first.
  const auto cardsKept = [&] {
    const QList<QWidget*> shown = window->findChildren<QWidget*>("examChoice");
    if (shown.size() != cards.size()) return false;
    for (int i = 0; i < cards.size(); ++i) {
      // Order counts too: the i-th card shown must be the i-th card built, and it must be visible
      // within the window.
      if (!cards[i] || shown[i] != cards[i].data() || !shown[i]->isVisibleTo(window.get())) return false;
    }
    return true;
  };
  const auto orphanTitle = [&]() -> QString {
    QLabel* l = find<QLabel>("orphanTitle");
    return l && l->isVisible() ? l->text() : QString();
  };

  // A failed reload that still carries the last list; the cards built from that list should stay.
  const Exams refreshing = Exams::error(std::make_exception_ptr(std::runtime_error("offline")), exams);
  struct Arrival {
    const char* what;
    std::function<void()> feed;
    QString orphans;  // the orphans' card's title, "" for no card
  };
  const Arrival arrivals[] = {
      {"the orphan count", [&] { page->setOrphans(4); }, "4 orphaned submission(s)"},
      {"the same list again", [&] { page->setExams(Exams::data(exams)); }, "4 orphaned submission(s)"},
      {"a failed reload keeping the list", [&] { page->setExams(refreshing); }, "4 orphaned submission(s)"},
      {"the same count again", [&] { page->setOrphans(4); }, "4 orphaned submission(s)"},
      {"another count", [&] { page->setOrphans(2); }, "2 orphaned submission(s)"},
      {"no orphans left", [&] { page->setOrphans(0); }, ""},
  };
  // Each step keeps the exam cards as they were. The orphan title goes 4, stays 4 through the
  // repeated list, the error and the repeated count, then changes to 2 and disappears at 0.
  for (const Arrival& a : arrivals) {
    SCOPED_TRACE(a.what);
    a.feed();
    QCoreApplication::processEvents();
    EXPECT_TRUE(cardsKept());
    EXPECT_EQ(orphanTitle(), a.orphans);
  }
  // A count of 5 brings the orphans card back, and it has to be laid out above the first exam
  // card.
  page->setOrphans(5);
  ASSERT_TRUE(runUntil([&] {
    QWidget* o = find<QWidget>("orphanCard");
    return o && o->isVisible() && o->geometry().bottom() < cards.first()->geometry().top();
  })) << "the orphans' card leads the list";

  // A changed exam is shown, and a card opens its exam.
  exams[1].title = "Mock 1 (resit)";
  // A changed title is a change in what is shown, so the cards may be rebuilt and are looked up
  // again.
  page->setExams(Exams::data(exams));
  QList<QLabel*> titles;
  ASSERT_TRUE(runUntil([&] {
    const auto shown = window->findChildren<QWidget*>("examChoice");
    return shown.size() == 3 && shown[1]->findChild<QLabel*>() && shown[1]->findChild<QLabel*>()->text() == "Mock 1 (resit)";
  }));
  // The card is fetched fresh, since the pointers kept earlier may refer to deleted widgets.
  QWidget* second = window->findChildren<QWidget*>("examChoice")[1];
  // The test waits for layout so that a click at the card's centre lands on it.
  ASSERT_TRUE(runUntil([&] { return second->isVisible() && second->width() > 0; }));
  QTest::mouseClick(second, Qt::LeftButton, {}, second->rect().center());
  ASSERT_TRUE(runUntil([&] { return page->chosenExam().has_value(); }));
  // The ids run e0 to e2 in list order, so the second card opens e1.
  EXPECT_EQ(page->chosenExam()->id, "e1");
}

}  // namespace
}  // namespace zel::test::adminresults
