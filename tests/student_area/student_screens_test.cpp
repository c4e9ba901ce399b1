// The student shell and tabs over a seeded store, signed in as a student.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>

#include "app/core/constants.h"
#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/student/profile_screen.h"
#include "app/screens/student/results_tab.h"
#include "app/screens/student/student_home.h"
#include "app/screens/student/student_shell.h"
#include "app/screens/student/tests_tab.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/ui/animation_clock.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "student_fixture.h"

namespace zel::test::student {
namespace {

using app::StudentShell;

// A window holding a page stack whose first page is the shell, as the app shows it.
struct ShellWindow {
  explicit ShellWindow(int width, int height = 800) : height(height) {
    window.resize(width, height);
    stack = new ui::PageStack(&window);
    stack->resize(width, height);
    shell = new StudentShell;
    stack->push(shell);
    window.show();
    pump(20);
  }
  void resize(int width) {
    window.resize(width, height);
    stack->resize(width, height);
    pump(20);
  }
  int height;
  QWidget window;
  ui::PageStack* stack;
  StudentShell* shell;
};

class StudentScreens : public StudentFixture {
 protected:
  void SetUp() override {
    StudentFixture::SetUp();
    uid = addStudent("asha@example.com", "asha rao", QStringLiteral("10th"));
    addExam("p1", "Physics Mock", "Class 10", "Full Test", 25, 0);
    addExam("c1", "Chemistry Unit", "Class 10", "Unit Test", 15, 10);
    addExam("n1", "NDA GAT Drill", "NDA", "GAT", 20, 20, {{"description", "Mock for the defence exam"}});
    signIn("asha@example.com");
  }

  template <typename T>
  T* waitForChild(QWidget* root, const QString& name) {
    T* found = nullptr;
    runUntil([&] {
      for (T* w : root->findChildren<T*>(name)) {
        if (w->isVisibleTo(root)) found = w;
      }
      return found != nullptr;
    });
    return found;
  }

  static QStringList cardTitles(QWidget* root, const QString& name = QStringLiteral("examCard")) {
    QStringList out;
    for (auto* c : root->findChildren<app::ExamCard*>(name)) out << c->title();
    return out;
  }

  QString uid;
};

TEST_F(StudentScreens, LayoutFollowsTheWindowWidth) {
  const struct {
    int width;
    StudentShell::Layout layout;
  } cases[] = {{599, StudentShell::Layout::bottomBar},
               {600, StudentShell::Layout::rail},
               {1024, StudentShell::Layout::rail},
               {1025, StudentShell::Layout::extendedRail}};
  for (const auto& c : cases) {
    ShellWindow w(c.width);
    EXPECT_EQ(w.shell->currentLayout(), c.layout) << c.width;
    EXPECT_EQ(w.shell->rail() != nullptr, c.layout != StudentShell::Layout::bottomBar) << c.width;
    EXPECT_EQ(w.shell->bottomBar() != nullptr, c.layout == StudentShell::Layout::bottomBar) << c.width;
    if (w.shell->rail()) {
      EXPECT_EQ(w.shell->rail()->isExtended(), c.layout == StudentShell::Layout::extendedRail);
    }
  }

  ShellWindow wide(1600);
  const QWidget* content = wide.shell->content();
  EXPECT_EQ(content->width(), StudentShell::kContentMaxWidth);
  const QPoint left = content->mapTo(wide.shell, QPoint(0, 0));
  const int railAndDivider = wide.shell->rail()->width() + 1;
  EXPECT_EQ(left.x(), railAndDivider + (1600 - railAndDivider - 1200) / 2);
}

// Building the shell places each tab view once: a tab view that moves to a new parent after it
// is built has the style of every widget in it worked out again, which made the home's first
// frame wait for the style sheet three times over.
TEST_F(StudentScreens, EachTabIsPlacedOnceWhileTheShellIsBuilt) {
  app::AppTheme::light().apply(*qApp);  // the style sheet is what a move makes Qt work out again
  const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
  QWidget window;
  window.resize(1280, 800);
  auto* stack = new ui::PageStack(&window);
  stack->resize(1280, 800);
  window.show();
  StyleChangeCounter changes;
  auto* shell = new StudentShell(stack);
  changes.stop();
  for (int tab = 0; tab < 4; ++tab) {
    QWidget* view = shell->tabView(tab);
    ASSERT_TRUE(view);
    EXPECT_LE(changes.count(view), 1) << "tab " << tab;
  }
  EXPECT_LE(changes.count(shell->content()), 1);
}

// Every destination shows its label in each layout: dark text pixels where the label stands
// (beside the icon on the extended rail, under it otherwise).
TEST_F(StudentScreens, EveryDestinationShowsItsLabel) {
  for (auto style : {app::NavDestination::Style::bar, app::NavDestination::Style::rail,
                     app::NavDestination::Style::extended}) {
    for (bool selected : {false, true}) {
      app::NavDestination d(QStringLiteral("Results"), QStringLiteral("bar_chart"), QStringLiteral("bar_chart"), style);
      d.setCheckable(true);
      d.setChecked(selected);
      d.resize(d.sizeHint());
      const QImage img = d.grab().toImage();
      const QRect labelArea = style == app::NavDestination::Style::extended
                                  ? QRect(64, 0, img.width() - 64, img.height())
                                  : QRect(0, 38, img.width(), img.height() - 38);
      int dark = 0;
      for (int y = labelArea.top(); y <= labelArea.bottom(); ++y)
        for (int x = labelArea.left(); x <= labelArea.right(); ++x)
          if (qGray(img.pixel(x, y)) < 128) ++dark;
      EXPECT_GT(dark, 20) << int(style) << " selected " << selected;
    }
  }
}

// The Profile tab's view is made when the tab is first shown, once, in its place; the other
// tabs are there from the start. Crossing to the bottom bar builds the tabs afresh, Profile
// again only once it is shown.
TEST_F(StudentScreens, TheProfileTabIsMadeWhenFirstShown) {
  int made = 0;
  auto previous = StudentShell::setProfileTabFactory([&made](QWidget* parent) {
    ++made;
    auto* view = new QLabel(QStringLiteral("profile"), parent);
    view->setObjectName(QStringLiteral("profileView"));
    return view;
  });
  const auto restore = qScopeGuard([&] { StudentShell::setProfileTabFactory(std::move(previous)); });
  ShellWindow w(800);
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(qobject_cast<app::StudentHome*>(w.shell->tabView(0)));
  EXPECT_TRUE(qobject_cast<app::StudentTestsScreen*>(w.shell->tabView(1)));
  ASSERT_TRUE(w.shell->tabView(3));
  EXPECT_NE(w.shell->tabView(3)->objectName(), QStringLiteral("profileView"));

  QTest::mouseClick(w.shell->rail()->destination(3), Qt::LeftButton);
  pump(10);
  EXPECT_EQ(made, 1);
  QWidget* profile = w.shell->tabView(3);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->objectName(), QStringLiteral("profileView"));
  EXPECT_TRUE(profile->isVisible());
  EXPECT_EQ(w.shell->content()->findChildren<QWidget*>(QStringLiteral("profileStandIn")).size(), 0);

  QTest::mouseClick(w.shell->rail()->destination(0), Qt::LeftButton);
  pump(10);
  QTest::mouseClick(w.shell->rail()->destination(3), Qt::LeftButton);
  pump(10);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(w.shell->tabView(3), profile);

  // The bottom bar's fresh tabs make the view again, straight away since Profile is selected.
  w.resize(500);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(w.shell->tabView(3)->objectName(), QStringLiteral("profileView"));
}

TEST_F(StudentScreens, TabSwitchSurvivesRailToBarButNotTheTabState) {
  ShellWindow w(800);
  auto* home = qobject_cast<app::StudentHome*>(w.shell->tabView(0));
  ASSERT_TRUE(home);
  auto* field = waitForChild<QLineEdit>(home, "dashboardSearchField");
  ASSERT_TRUE(field);
  QTest::keyClicks(field, "mock");
  EXPECT_EQ(home->query(), "mock");

  QTest::mouseClick(w.shell->rail()->destination(2), Qt::LeftButton);
  pump(10);
  EXPECT_EQ(container->read(app::studentTabProvider), 2);
  EXPECT_EQ(w.shell->selectedIndex(), 2);

  // Crossing 1024 keeps the tab views; crossing 600 starts them afresh.
  w.resize(1100);
  EXPECT_EQ(w.shell->tabView(0), home);
  w.resize(500);
  EXPECT_EQ(w.shell->currentLayout(), StudentShell::Layout::bottomBar);
  EXPECT_EQ(w.shell->selectedIndex(), 2);
  EXPECT_TRUE(w.shell->bottomBar()->destination(2)->isChecked());
  auto* fresh = qobject_cast<app::StudentHome*>(w.shell->tabView(0));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->query().isEmpty());

  // Another part writing the provider switches the visible tab.
  container->setState(app::studentTabProvider, 1);
  EXPECT_EQ(w.shell->selectedIndex(), 1);
}

TEST_F(StudentScreens, HomeShowsTheClassSeriesAndSearchesAllExams) {
  ShellWindow w(800);
  auto* home = qobject_cast<app::StudentHome*>(w.shell->tabView(0));
  auto* series = waitForChild<QWidget>(home, "seriesSection");
  ASSERT_TRUE(series);
  QStringList titles;
  for (auto* c : series->findChildren<app::TestSeriesCard*>()) titles << c->title();
  EXPECT_TRUE(titles.contains("Full Test"));
  EXPECT_EQ(titles.last(), "All Tests");
  EXPECT_FALSE(titles.contains("GAT"));  // another course's type

  auto* field = home->findChild<QLineEdit*>("dashboardSearchField");
  QTest::keyClicks(field, "MOCK");
  auto* results = waitForChild<QWidget>(home, "searchSection");
  ASSERT_TRUE(results);
  // Title or description, whatever the course, in the published order.
  EXPECT_EQ(cardTitles(results), (QStringList{"Physics Mock", "NDA GAT Drill"}));

  // Three spaces are no search.
  field->clear();
  QTest::keyClicks(field, "   ");
  EXPECT_TRUE(waitForChild<QWidget>(home, "seriesSection"));
}

TEST_F(StudentScreens, TestsTabFiltersByCourseAndQuery) {
  ShellWindow w(800);
  auto* tests = qobject_cast<app::StudentTestsScreen*>(w.shell->tabView(1));
  ASSERT_TRUE(tests);
  // A hidden tab does nothing until it is shown.
  pump(20);
  EXPECT_FALSE(tests->findChild<app::SectionHeader*>("allTestsHeader"));
  container->setState(app::studentTabProvider, 1);
  // The exams may arrive before the profile that names the student's class.
  ASSERT_TRUE(runUntil([&] {
    return tests->findChild<app::SectionHeader*>("allTestsHeader") != nullptr &&
           tests->shownCourse() == QStringLiteral("Class 10");
  }));
  EXPECT_EQ(cardTitles(tests), (QStringList{"Physics Mock", "Chemistry Unit"}));

  tests->pickCourse("NDA");
  EXPECT_TRUE(runUntil([&] { return cardTitles(tests) == QStringList{"NDA GAT Drill"}; }));
  // Picking the selected course again falls back to the class course.
  tests->pickCourse("NDA");
  pump(10);
  EXPECT_EQ(tests->shownCourse(), QStringLiteral("Class 10"));

  auto* field = tests->findChild<QLineEdit*>("dashboardSearchField");
  QTest::keyClicks(field, "unit");
  EXPECT_TRUE(runUntil([&] { return cardTitles(tests) == QStringList{"Chemistry Unit"}; }));
  QTest::keyClicks(field, "zzz");
  EXPECT_TRUE(runUntil([&] { return cardTitles(tests).isEmpty(); }));
}

TEST_F(StudentScreens, ContinueCardsResumeAlsoWhenTheExamIsNotListed) {
  // One attempt at a listed exam, one at an exam taken off the list since: that one is read
  // by id.
  addExam("d1", "Withdrawn Paper", "Class 10", "", 10, 30, {{"status", "draft"}});
  addAttempt("p1", uid, true, 0);
  addAttempt("d1", uid, true, 5);
  ShellWindow w(800);
  auto* home = w.shell->tabView(0);
  auto* section = waitForChild<QWidget>(home, "continueSection");
  ASSERT_TRUE(section);
  ASSERT_TRUE(runUntil([&] {
    section = waitForChild<QWidget>(home, "continueSection");
    const auto cards = section->findChildren<app::ExamCard*>();
    return cards.size() == 2 && cards[1]->title() == "Withdrawn Paper";
  }));
  const auto cards = section->findChildren<app::ExamCard*>();
  EXPECT_EQ(cards[0]->title(), "Physics Mock");
  ASSERT_TRUE(cards[1]->button()->isEnabled());

  cards[0]->button()->click();
  ASSERT_TRUE(runUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened.last(), "p1");
  QPointer<app::ExamCard> second(cards[1]);
  second->button()->click();
  ASSERT_TRUE(runUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened.last(), "d1");
  EXPECT_EQ(w.stack->count(), 3);
}

TEST_F(StudentScreens, HeldBackResultsNeverShow) {
  addExam("h1", "Held Paper", "Class 10", "", 10, 40, {{"resultMode", "after_publish"}});
  addAttempt("h1", uid, false, 0,
             {{"passed", true}, {"score", 9.0}, {"totalMarks", 10.0}, {"correctCount", int64_t(9)},
              {"wrongCount", int64_t(1)}, {"skippedCount", int64_t(0)}, {"percentage", 90.0}});
  auto* results = new app::StudentResultsScreen;
  results->resize(800, 900);
  results->show();
  app::CompletedTestCard* card = nullptr;
  ASSERT_TRUE(runUntil([&] {
    card = results->findChild<app::CompletedTestCard*>();
    auto* overview = results->findChild<app::PerformanceOverview*>();
    return card && overview && !container->read(app::publishedExamsProvider).isLoading();
  }));
  pump(20);
  card = results->findChild<app::CompletedTestCard*>();
  EXPECT_EQ(card->outcome(), app::CompletedTestCard::Outcome::heldBack);
  EXPECT_EQ(card->scoreText(), std::nullopt);
  EXPECT_EQ(results->findChild<app::PerformanceOverview*>()->values(), (QStringList{"01", "—", "—", "—"}));

  // Once the administrator publishes, the figures and the score appear.
  seed("exams/h1", [&] {
    Value::Map m = *storedMap("exams/h1");
    m["resultsPublished"] = true;
    return m;
  }());
  ASSERT_TRUE(runUntil([&] {
    auto* overview = results->findChild<app::PerformanceOverview*>();
    return overview && overview->values() == QStringList{"01", "90%", "90%", "10"};
  }));
  EXPECT_EQ(results->findChild<app::CompletedTestCard*>()->scoreText(), QStringLiteral("9/10"));
  delete results;
}

TEST_F(StudentScreens, HomeCardsFollowTheStoreWhileTheStudentStaysOnTheHome) {
  // A graded attempt whose exam holds results back until they are published, and an exam still
  // in progress.
  addExam("h1", "Held Paper", "Class 10", "", 10, 40, {{"resultMode", "after_publish"}});
  addAttempt("h1", uid, false, 0,
             {{"passed", true}, {"score", 9.0}, {"totalMarks", 10.0}, {"correctCount", int64_t(9)},
              {"wrongCount", int64_t(1)}, {"skippedCount", int64_t(0)}, {"percentage", 90.0}});
  addAttempt("p1", uid, true, 5);
  ShellWindow w(800);
  auto* home = w.shell->tabView(0);
  auto recentCard = [&]() -> app::CompletedTestCard* {
    auto* section = home->findChild<QWidget*>("recentSection");
    return section ? section->findChild<app::CompletedTestCard*>() : nullptr;
  };
  auto continueTitles = [&] {
    auto* section = home->findChild<QWidget*>("continueSection");
    return section ? cardTitles(section) : QStringList();
  };
  ASSERT_TRUE(runUntil([&] { return recentCard() && continueTitles() == QStringList{"Physics Mock"}; }));
  EXPECT_EQ(recentCard()->outcome(), app::CompletedTestCard::Outcome::heldBack);
  EXPECT_EQ(recentCard()->scoreText(), std::nullopt);

  // The administrator publishes the results, then renames the exam in progress; the home is
  // neither refreshed nor left.
  seed("exams/h1", [&] {
    Value::Map m = *storedMap("exams/h1");
    m["resultsPublished"] = true;
    return m;
  }());
  ASSERT_TRUE(runUntil([&] { return recentCard() && recentCard()->outcome() == app::CompletedTestCard::Outcome::passed; }));
  EXPECT_EQ(recentCard()->scoreText(), QStringLiteral("9/10"));
  seed("exams/p1", [&] {
    Value::Map m = *storedMap("exams/p1");
    m["title"] = "Physics Mock (revised)";
    return m;
  }());
  EXPECT_TRUE(runUntil([&] { return continueTitles() == QStringList{"Physics Mock (revised)"}; }))
      << continueTitles().join(" | ").toStdString();
  EXPECT_EQ(w.shell->selectedIndex(), 0);
}

TEST_F(StudentScreens, CourseTileOnHomeIsWrittenToTheProfile) {
  seed("users/" + uid, [&] {
    Value::Map m = *storedMap("users/" + uid);
    m["currentClass"] = "Other";
    return m;
  }());
  ShellWindow w(800);
  auto* home = qobject_cast<app::StudentHome*>(w.shell->tabView(0));
  auto* picker = waitForChild<QWidget>(home, "coursePicker");
  ASSERT_TRUE(picker);
  app::TapCard* nda = nullptr;
  for (auto* tile : picker->findChildren<app::TapCard*>("courseTile")) {
    if (tile->property("course").toString() == "NDA") nda = tile;
  }
  ASSERT_TRUE(nda);
  QTest::mouseClick(nda, Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(runUntil([&] {
    const auto profile = storedMap("users/" + uid);
    return profile && profile->count("currentClass") && profile->at("currentClass") == Value("NDA");
  }));
  EXPECT_EQ(home->selectedCourse(), QStringLiteral("NDA"));
  EXPECT_TRUE(waitForChild<QWidget>(home, "seriesSection"));
}

TEST_F(StudentScreens, SheetPickChangesTheHomeCourseButNotTheProfile) {
  ShellWindow w(800);
  auto* home = qobject_cast<app::StudentHome*>(w.shell->tabView(0));
  auto* course = waitForChild<QPushButton>(home, "headerCourseButton");
  ASSERT_TRUE(course);
  course->click();
  QPushButton* row = nullptr;
  ASSERT_TRUE(runUntil([&] {
    for (auto* r : w.window.findChildren<QPushButton*>("courseRow")) {
      if (r->property("course").toString() == "NDA") row = r;
    }
    return row != nullptr;
  }));
  row->click();
  ASSERT_TRUE(runUntil([&] { return home->selectedCourse() == QStringLiteral("NDA"); }));
  pump(50);
  EXPECT_EQ(storedMap("users/" + uid)->at("currentClass"), Value("10th"));
}

// The course sheet opens from counts: no exam is read for it while every exam sits in a course
// of the fixed list, and only the folders are read when some do not. At 720 pixels the sheet
// stays inside the window and its rows scroll.
TEST_F(StudentScreens, TheCourseSheetOpensFromCountsAndScrollsAt720) {
  ShellWindow w(1280, 720);
  auto* home = qobject_cast<app::StudentHome*>(w.shell->tabView(0));
  auto* course = waitForChild<QPushButton>(home, "headerCourseButton");
  ASSERT_TRUE(course);
  ASSERT_TRUE(waitForChild<QWidget>(home, "seriesSection"));
  pump(100);
  std::atomic<int> examQueries{0};
  backend->beforeQuery = [&](const QString& collection) {
    if (collection == QLatin1String("exams")) ++examQueries;
  };
  const auto openSheet = [&]() -> ui::ModalRoute* {
    course->click();
    ui::ModalRoute* sheet = nullptr;
    runUntil([&] {
      sheet = ui::ModalRoute::topmost(&w.window);
      return sheet && sheet->findChild<QPushButton*>("courseRow");
    });
    return sheet;
  };
  const auto rows = [](ui::ModalRoute* sheet) {
    QStringList out;
    for (auto* r : sheet->findChildren<QPushButton*>("courseRow")) out << r->property("course").toString();
    return out;
  };

  ui::ModalRoute* sheet = openSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(examQueries.load(), 0);
  EXPECT_EQ(rows(sheet).size(), app::C::courses().size());
  pump(50);
  EXPECT_LE(sheet->card()->geometry().bottom(), w.window.height());
  auto* list = sheet->findChild<QScrollArea*>();
  ASSERT_TRUE(list);
  EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
  sheet->dismissByBack();
  pump(50);

  // Exams filed outside the fixed list: their folders are read, and listed.
  addExam("o1", "Olympiad Round", "Olympiad", "", 10, 30);
  addExam("g1", "Loose Paper", "", "", 10, 40);
  sheet = openSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(examQueries.load(), 1);
  EXPECT_TRUE(rows(sheet).contains("Olympiad"));
  EXPECT_EQ(rows(sheet).last(), "General");
  backend->beforeQuery = nullptr;
  sheet->dismissByBack();
}

// Every page's heading is drawn in one colour: the tabs' own headings (Tests, Results) and the
// bar titles of Profile and of every pushed page.
TEST_F(StudentScreens, EveryTitleHasTheSameColour) {
  app::AppTheme::light().apply(*qApp);
  const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
  auto previous = StudentShell::setProfileTabFactory([](QWidget* parent) { return new app::ProfileScreen(parent); });
  const auto restore = qScopeGuard([&] { StudentShell::setProfileTabFactory(std::move(previous)); });
  ShellWindow w(1280, 720);
  const auto colourOf = [](QLabel* label) {
    label->ensurePolished();
    return label->palette().color(label->foregroundRole());
  };
  const auto heading = [&](int tab, const QString& text) -> QLabel* {
    container->setState(app::studentTabProvider, tab);
    QLabel* found = nullptr;
    runUntil([&] {
      for (auto* l : w.shell->tabView(tab)->findChildren<QLabel*>()) {
        if (l->text() == text && l->isVisibleTo(w.shell)) found = l;
      }
      return found != nullptr;
    });
    return found;
  };
  QLabel* tests = heading(1, "Tests");
  QLabel* results = heading(2, "Results");
  container->setState(app::studentTabProvider, 3);
  QLabel* profile = waitForChild<QLabel>(w.shell->tabView(3), "pageTitle");
  ASSERT_TRUE(tests && results && profile);
  const QColor colour = colourOf(tests);
  EXPECT_EQ(colourOf(results), colour);
  EXPECT_EQ(colourOf(profile), colour) << colourOf(profile).name().toStdString() << " against "
                                       << colour.name().toStdString();
}

// Counts the layout passes asked for and the paints done in a window, from the moment it is made.
class RedrawCounter : public QObject {
 public:
  explicit RedrawCounter(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  ~RedrawCounter() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Every running animation ticks through Qt's one animation driver, sixty times a second.
    if (event->type() == QEvent::Timer && watched->inherits("QAnimationDriver")) {
      animationTicks += 1;
      return false;
    }
    if (event->type() != QEvent::LayoutRequest && event->type() != QEvent::Paint) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w || !window_ || w->window() != window_) return false;
    (event->type() == QEvent::LayoutRequest ? layouts : paints) += 1;
    return false;
  }
  // Waits (a hang guard, not a time limit) for a stretch of `quietMs` in which nothing was laid
  // out or painted; false when the window never stays still that long.
  bool becomesIdle(int quietMs = 400) {
    return runUntil(
        [&] {
          layouts = paints = animationTicks = 0;
          pump(quietMs);
          return layouts == 0 && paints == 0 && animationTicks == 0;
        },
        60000);
  }
  int layouts = 0;
  int paints = 0;
  int animationTicks = 0;

 private:
  QPointer<QWidget> window_;
};

// A shown tab on which nothing changes uses no CPU: once its data are in, it neither lays
// itself out again nor paints, and no animation runs. The results figures' grid used to
// reshape itself inside the layout pass and ask for another pass forever, a CPU core busy for
// as long as the tab showed; the tabs' loading views, hidden under the data, kept their
// spinners turning and woke the program sixty times a second.
TEST_F(StudentScreens, AnIdleTabNeitherLaysOutNorPaints) {
  addExam("r1", "Results Paper", "Class 10", "", 10, 40);
  addAttempt("r1", uid, false, 0,
             {{"passed", true}, {"score", 8.0}, {"totalMarks", 10.0}, {"correctCount", int64_t(8)},
              {"wrongCount", int64_t(2)}, {"skippedCount", int64_t(0)}, {"percentage", 80.0}});
  auto previous = StudentShell::setProfileTabFactory([](QWidget* parent) { return new app::ProfileScreen(parent); });
  const auto restore = qScopeGuard([&] { StudentShell::setProfileTabFactory(std::move(previous)); });
  for (const int width : {1280, 800, 500}) {
    ShellWindow w(width, 720);
    for (int tab = 0; tab < 4; ++tab) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", tab " << tab);
      container->setState(app::studentTabProvider, tab);
      RedrawCounter counter(&w.window);
      if (tab == 2) {
        ASSERT_TRUE(runUntil([&] { return w.shell->tabView(2)->findChild<app::PerformanceOverview*>() != nullptr; }));
      }
      EXPECT_TRUE(counter.becomesIdle()) << counter.layouts << " layout passes, " << counter.paints
                                         << " paints and " << counter.animationTicks
                                         << " animation ticks in the last stretch";
      QStringList running;
      for (auto* clock : w.window.findChildren<ui::AnimationClock*>())
        if (clock->isRunning()) running << clock->parent()->objectName();
      EXPECT_TRUE(running.isEmpty()) << "animations left running: " << running.join(", ").toStdString();
    }
  }
}

}  // namespace
}  // namespace zel::test::student
