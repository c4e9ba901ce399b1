// The cards, headers and the search field of the student tabs, drawn from models.
#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "app/core/theme.h"
#include "app/screens/student/type_exams_screen.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/common/status_chip.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/ui/glyph_picture.h"
#include "platform/ui/icons.h"
#include "support/test_support.h"

namespace zel::app {
namespace {

using test::pump;

// The counts are fixed at 30 questions and 120 marks. Price defaults to free and duration to 90
// minutes. Id "e1" matches the `examId` from `makeAttempt`, so the two belong together on a card.
ExamModel makeExam(int64_t price = 0, int64_t minutes = 90) {
  ExamModel e;
  e.id = "e1";
  e.title = "Physics Mock 1";
  e.questionCount = 30;
  e.durationMin = minutes;
  e.totalMarks = 120;
  e.priceInr = price;
  return e;
}

// Only the exam id and the status are set. Score, pass and counts keep their defaults, which is
// what the "ungraded" case relies on.
AttemptModel makeAttempt(const QString& status) {
  AttemptModel a;
  a.examId = "e1";
  a.status = status;
  return a;
}

// The callback fires only on what the user does in the field, and the clear action shows only
// while the field holds text.
TEST(DashboardSearch, ReportsUserEditsAndClearButNotCodeChanges) {
  SearchController ctrl;
  QStringList reported;
  DashboardSearch search("Search tests…", [&](const QString& t) { reported << t; }, &ctrl);
  search.show();
  EXPECT_FALSE(search.clearAction()->isVisible());

  // A single space is enough to count as text. The controller takes the same value that the
  // callback reports.
  QTest::keyClick(search.field(), Qt::Key_Space);
  EXPECT_EQ(reported, QStringList{" "});
  EXPECT_EQ(ctrl.text(), " ");
  EXPECT_TRUE(search.clearAction()->isVisible());

  // Clearing counts as a user edit and reports the empty string as the second entry.
  search.clearAction()->trigger();
  EXPECT_EQ(reported, (QStringList{" ", ""}));
  EXPECT_TRUE(search.field()->text().isEmpty());
  EXPECT_FALSE(search.clearAction()->isVisible());

  // The owner sets the text from code: the field follows, the callback stays quiet.
  ctrl.setText("mock");
  EXPECT_EQ(search.field()->text(), "mock");
  EXPECT_TRUE(search.clearAction()->isVisible());
  ctrl.setText("");
  EXPECT_FALSE(search.clearAction()->isVisible());
  // Still only the two user-driven reports, " " and "". The two `setText` calls added nothing.
  EXPECT_EQ(reported.size(), 2);
  EXPECT_EQ(search.clearAction()->toolTip(), "Clear");
}

TEST(StudentHeader, AvatarLetterAndGreeting) {
  // An empty name falls back to "S" for the avatar. The greeting keeps the empty name between the
  // comma and the space, which gives two spaces before the wave.
  EXPECT_EQ(StudentHeader::avatarLetter(""), "S");
  EXPECT_EQ(StudentHeader::avatarLetter("asha"), "A");
  EXPECT_EQ(StudentHeader::greeting(""), QString::fromUtf8("Hi,  \U0001F44B"));
  EXPECT_EQ(StudentHeader::greeting("asha"), QString::fromUtf8("Hi, asha \U0001F44B"));
  // With no course chosen (nullopt), the course button asks for one.
  StudentHeader header("asha", std::nullopt, {}, {});
  auto* course = header.findChild<IconTextButton*>("headerCourseButton");
  ASSERT_TRUE(course);
  EXPECT_EQ(course->label(), "Select course");
}

// The greeting's wave is the emoji's picture right after the name; a long name in a narrow
// header shrinks to fit and keeps the wave in view.
TEST(StudentHeader, TheWaveFollowsTheNameAtAnyWidth) {
  // The wave image is needed as an asset file, so the test is skipped when it is missing.
  if (!QFile::exists(app::AppTheme::assetDir() + QStringLiteral("/emoji/wave.png"))) GTEST_SKIP() << "no asset folder";
  struct Case {
    const char* name;
    int width;
  };
  // A short name in a wide header, and a long name in a 360-pixel header that forces the label to
  // shrink.
  for (const Case& c : {Case{"Asha Rao", 900}, Case{"Venkata Lakshmi Narasimha Subrahmanyam", 360}}) {
    SCOPED_TRACE(c.name);
    const QString name = QString::fromUtf8(c.name);
    StudentHeader header(name, std::nullopt, {}, {});
    // The height comes from the size hint, so only the width differs between the cases.
    header.resize(c.width, header.sizeHint().height());
    header.show();
    // Posted layout requests are run now, so the geometries measured below are final.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* hi = header.findChild<FitLabel*>("studentGreeting");
    auto* wave = header.findChild<ui::GlyphPicture*>();
    ASSERT_TRUE(hi);
    ASSERT_TRUE(wave);
    // The visible label holds no emoji, since the wave is drawn as a picture. The accessible name
    // still carries the full greeting with the wave.
    EXPECT_EQ(hi->text(), QStringLiteral("Hi, ") + name);
    EXPECT_EQ(hi->accessibleName(), StudentHeader::greeting(name));
    EXPECT_TRUE(wave->isVisible());
    const QRect text(hi->mapTo(&header, QPoint(0, 0)), hi->size());
    const QRect beside(wave->mapTo(&header, QPoint(0, 0)), wave->size());
    // The wave starts at the text's right edge or within 12 pixels after it. It ends inside the
    // header and sits within 3 pixels of the text's vertical centre.
    EXPECT_GE(beside.left(), text.right());
    EXPECT_LE(beside.left(), text.right() + 12);
    EXPECT_LE(beside.right(), header.width());
    EXPECT_LE(std::abs(beside.center().y() - text.center().y()), 3);
  }
}

// The action button exists only when both a label and a callback are given. An empty callback
// gives no button even with "See all".
TEST(SectionHeader, ActionButtonNeedsBothLabelAndAction) {
  int runs = 0;
  SectionHeader noAction("RECENTLY COMPLETED", QStringLiteral("See all"), {});
  EXPECT_EQ(noAction.actionButton(), nullptr);
  SectionHeader withAction("RECENTLY COMPLETED", QStringLiteral("See all"), [&] { ++runs; });
  ASSERT_NE(withAction.actionButton(), nullptr);
  withAction.actionButton()->click();
  // Queued events are pumped before `runs` is checked.
  pump(5);
  EXPECT_EQ(runs, 1);
}

// When the exam is unknown (nullopt), the title falls back to the "Exam" passed in, the facts are
// empty and no price pill shows.
TEST(ExamCard, StatesFromExamAttemptAndSchedule) {
  ExamModel closed = makeExam();
  // A schedule that ended an hour ago makes the exam closed. A closed exam still offers "Start"
  // and stays enabled.
  closed.scheduleEnd = DateTime::now() - std::chrono::hours(1);
  const struct {
    const char* name;
    std::optional<ExamModel> exam;
    std::optional<AttemptModel> attempt;
    QString title, chip, button;
    bool enabled, pill;
  } cases[] = {
      {"in progress, exam unknown", std::nullopt, makeAttempt("in_progress"), "Exam", "in_progress", "Resume", true, false},
      {"no attempt, closed", closed, std::nullopt, "Physics Mock 1", "closed", "Start", true, true},
      {"submitted, closed", closed, makeAttempt("submitted"), "Physics Mock 1", "submitted", "View result", true, true},
      {"no attempt, open", makeExam(), std::nullopt, "Physics Mock 1", "", "Start", true, true},
      {"done, exam unknown", std::nullopt, makeAttempt("submitted"), "Exam", "submitted", "View result", false, false},
  };
  for (const auto& c : cases) {
    int runs = 0;
    ExamCard card(c.exam, "Exam", c.attempt, [&] { ++runs; });
    EXPECT_EQ(card.title(), c.title) << c.name;
    EXPECT_EQ(card.chipStatus(), c.chip) << c.name;
    EXPECT_EQ(static_cast<IconTextButton*>(card.button())->label(), c.button) << c.name;
    EXPECT_EQ(card.button()->isEnabled(), c.enabled) << c.name;
    EXPECT_EQ(card.hasPricePill(), c.pill) << c.name;
    EXPECT_EQ(card.facts().isEmpty(), !c.exam) << c.name;
    // The card is resized so that the click at (20, 20) lands on its body. A click anywhere on an
    // enabled card runs the callback, and a disabled one does not.
    card.resize(400, 140);
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(20, 20));
    pump(5);
    EXPECT_EQ(runs, c.enabled ? 1 : 0) << c.name;
  }
}

TEST(ExamCard, FactsAndPrice) {
  // `factsLine` splits the duration into hours and minutes, 90 → "1 hr 30 min", while `listFacts`
  // keeps the raw "90 min".
  EXPECT_EQ(ExamCard::factsLine(makeExam()), QString::fromUtf8("30 questions · 1 hr 30 min · 120 marks"));
  EXPECT_EQ(TypeExamsScreen::listFacts(makeExam()), QString::fromUtf8("30 questions · 90 min · 120 marks"));
  // One is one question, one mark: also a total of 0.6 marks, which shows as 1.
  ExamModel single = makeExam(0, 60);
  single.questionCount = 1;
  single.totalMarks = 0.6;
  // A whole hour drops the minutes part: 60 → "1 hr".
  EXPECT_EQ(ExamCard::factsLine(single), QString::fromUtf8("1 question · 1 hr · 1 mark"));
  EXPECT_EQ(TypeExamsScreen::listFacts(single), QString::fromUtf8("1 question · 60 min · 1 mark"));
  ExamModel closed = makeExam();
  closed.scheduleEnd = DateTime::now() - std::chrono::hours(1);
  EXPECT_TRUE(TypeExamsScreen::listFacts(closed).endsWith(QString::fromUtf8(" · closed now")));
  // A price of 0 shows "FREE". Any other price shows the rupee sign and the whole amount.
  EXPECT_EQ(PricePill(makeExam(0)).text(), "FREE");
  EXPECT_EQ(PricePill(makeExam(499)).text(), QString::fromUtf8("₹499"));
}

TEST(CompletedTestCard, ResultsShowOnlyOnceVisible) {
  AttemptModel a = makeAttempt("submitted");
  a.passed = true;
  a.score = 7.5;
  a.totalMarks = 10;
  a.correctCount = 3;
  a.wrongCount = 1;
  a.submittedAt = DateTime::fromLocal(2025, 3, 5, 10, 0);
  ExamModel held = makeExam();
  // With the "after_publish" result mode, the result stays hidden until `resultsPublished` is set.
  // The published copy differs only in that flag.
  held.resultMode = "after_publish";
  ExamModel published = held;
  published.resultsPublished = true;
  AttemptModel ungraded = makeAttempt("submitted");

  const struct {
    const char* name;
    AttemptModel attempt;
    std::optional<ExamModel> exam;
    CompletedTestCard::Outcome outcome;
    QString subtitle;
    std::optional<QString> score, accuracy;
  } cases[] = {
      {"held back", a, held, CompletedTestCard::Outcome::heldBack, QString::fromUtf8("Result pending · admin will publish"),
       std::nullopt, std::nullopt},
      {"exam unknown", a, std::nullopt, CompletedTestCard::Outcome::heldBack,
       QString::fromUtf8("Result pending · admin will publish"), std::nullopt, std::nullopt},
      {"published", a, published, CompletedTestCard::Outcome::passed, QString::fromUtf8("Submitted · 05 Mar 2025"),
       QStringLiteral("7.5/10"), QStringLiteral("75%")},
      {"ungraded", ungraded, makeExam(), CompletedTestCard::Outcome::awaitingGrade,
       QString::fromUtf8("Submitted · result awaiting admin grade"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CompletedTestCard card(c.attempt, c.exam, [] {});
    EXPECT_EQ(card.outcome(), c.outcome) << c.name;
    EXPECT_EQ(card.subtitle(), c.subtitle) << c.name;
    EXPECT_EQ(card.scoreText(), c.score) << c.name;
    EXPECT_EQ(card.accuracy(), c.accuracy) << c.name;
    // An unknown exam leaves the title as "Exam".
    EXPECT_EQ(card.title(), c.exam ? c.exam->title : QStringLiteral("Exam")) << c.name;
  }
}

TEST(TestSeriesCard, CountLine) {
  // Zero tests and zero questions give an empty line. Each count takes the singular only when it
  // is 1.
  EXPECT_EQ(TestSeriesCard::countLineFor(0, 0), QString());
  EXPECT_EQ(TestSeriesCard::countLineFor(1, 25), QString::fromUtf8("1 Test · 25 Questions"));
  EXPECT_EQ(TestSeriesCard::countLineFor(2, 1), QString::fromUtf8("2 Tests · 1 Question"));
}

TEST(PerformanceOverview, FourColumnsFrom600AndPaddedCount) {
  PerformanceOverview overview(PerformanceStats{3, "80%", "80%", "10"});
  // The first stat is a count padded to two digits: 3 → "03". The others pass through as given.
  EXPECT_EQ(overview.values(), (QStringList{"03", "80%", "80%", "10"}));
  for (const auto& [width, cols] : std::vector<std::pair<int, int>>{{600, 4}, {599, 2}, {1200, 4}, {360, 2}}) {
    // Heights come from `heightForWidth`, so the layout runs at the width under test. Four columns
    // appear from 600 pixels up and two below.
    overview.resize(width, overview.heightForWidth(width));
    overview.show();
    pump(5);
    EXPECT_EQ(overview.columns(), cols) << width;
  }
}

TEST(TypeExamsScreen, EmptyMessages) {
  // Without a category, the message speaks of exams. With one, it quotes the category name and
  // speaks of tests.
  EXPECT_EQ(TypeExamsScreen::emptyMessage("Class 10", std::nullopt), "New Class 10 exams will appear here.");
  EXPECT_EQ(TypeExamsScreen::emptyMessage("Class 10", QStringLiteral("PYQs")),
            "New Class 10 \"PYQs\" tests will appear here.");
  // The page is built without a stack, so the test owns it and deletes it. Its title joins the
  // course and category with " · ".
  auto* page = TypeExamsScreen::detached("NDA", QStringLiteral("GAT"), state::AsyncValue<QList<ExamModel>>::data({}));
  EXPECT_EQ(page->title(), QString::fromUtf8("NDA · GAT"));
  delete page;
}

}  // namespace
}  // namespace zel::app

namespace zel::test::student {
namespace {

// Each course-sheet row's name sits on the same middle line as its icons.
TEST(CourseSheet, NamesLineUpWithTheirIcons) {
  // The sheet is built for the current course "NDA" and three choices. The `unique_ptr` owns the
  // top-level widget.
  std::unique_ptr<QWidget> sheet(app::courseSheetContent(QStringLiteral("NDA"), {"Class 10", "NDA", "Other"}));
  sheet->resize(420, 400);
  sheet->show();
  pump(20);
  // There is one "courseRow" button per course passed in.
  const auto rows = sheet->findChildren<QPushButton*>("courseRow");
  ASSERT_EQ(rows.size(), 3);
  for (auto* row : rows) {
    // The row's "course" property names the failing row in the test output.
    SCOPED_TRACE(row->property("course").toString().toStdString());
    auto* name = row->findChild<app::ElideLabel*>("courseName");
    ASSERT_TRUE(name);
    const auto icons = row->findChildren<ui::IconView*>();
    ASSERT_FALSE(icons.isEmpty());
    // Every icon's vertical centre is within 1 pixel of the name's centre.
    for (auto* icon : icons) EXPECT_LE(std::abs(name->geometry().center().y() - icon->geometry().center().y()), 1);
    // The name keeps its natural height, so its centre is that of its text.
    EXPECT_EQ(name->height(), name->sizeHint().height());
  }
}

}  // namespace
}  // namespace zel::test::student
