#include <QLabel>
#include <QPushButton>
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
  seed("exams/kept", {{"title", "Kept exam"}, {"status", "published"}, {"createdAt", Value(Timestamp{1700000000, 0})}});
  addAttempts("kept", 1, {});
  showPage(new ResultsScreen);
  ASSERT_TRUE(runUntil([&] { return find<QLabel>("orphanTitle") && find<QLabel>("orphanTitle")->isVisible(); }));
  EXPECT_EQ(find<QLabel>("orphanTitle")->text(), "3 orphaned submission(s)");
  EXPECT_EQ(window->findChildren<QWidget*>("examChoice").size(), 1);

  click(find<QPushButton>("cleanUp"));
  ASSERT_TRUE(runUntil([&] { return dialogButton("Delete") != nullptr; }));
  click(dialogButton("Delete"));
  EXPECT_TRUE(waitForToast("3 orphaned submission(s) deleted — the dashboard count updates in a few seconds."));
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
  ASSERT_TRUE(runUntil([&] { return find<QLabel>("summary") && find<QLabel>("summary")->text().isEmpty(); }));
  EXPECT_FALSE(find<QPushButton>("exportCsv")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("publishResults")->isVisible());  // results come at once
  click(find<QPushButton>("switchExam"));
  ASSERT_TRUE(runUntil([&] { return !page->chosenExam() && find<QWidget>("examChoice") != nullptr; }));
}

}  // namespace
}  // namespace zel::test::adminresults
