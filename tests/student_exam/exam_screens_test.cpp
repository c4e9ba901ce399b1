// The exam detail and result screens: the action the detail page offers, starting, and what
// the result page shows for each kind of attempt.
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>

#include "app/core/grader.h"
#include "app/providers/providers.h"
#include "app/screens/student/exam_detail_screen.h"
#include "app/screens/student/exam_player_screen.h"
#include "app/screens/student/question_view.h"
#include "app/screens/student/result_screen.h"
#include "app/core/theme.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "exam_fixture.h"
#include "platform/plugins/embedded_backend.h"

namespace zel::test::exam {
namespace {

using app::AttemptModel;
using app::ExamDetailScreen;
using app::ExamModel;
using app::OrderModel;
using app::ResultScreen;

// Builds a bare attempt for exam "ex" whose id "ex_u" matches the attempt id the result screens
// below are opened with; only the status varies between callers.
AttemptModel attemptWithStatus(const char* status) {
  AttemptModel a;
  a.id = "ex_u";
  a.examId = "ex";
  a.status = QString::fromUtf8(status);
  return a;
}

// Inherits the shared exam fixture, which supplies the sign-in, seeding, page stack, event pumping
// and store-reading helpers used by the tests that talk to the store.
class ExamScreensTest : public ExamFixture {};

// Each case sets up an exam, an optional attempt and a list of orders, and checks the single
// action button's full text and whether it can be pressed.
TEST_F(ExamScreensTest, TheDetailPageOffersOneAction) {
  const auto now = app::DateTime::now();
  ExamModel base = ExamModel::fromDoc("ex", {{"title", "T"}, {"status", "published"}, {"questionCount", 3}});
  // Copies the base exam and applies one edit, so each variant differs from the published, free,
  // three-question exam only in the fields it names.
  auto with = [&](std::function<void(ExamModel&)> f) {
    ExamModel e = base;
    f(e);
    return e;
  };
  OrderModel verified;
  verified.examId = "ex";
  verified.status = "verified";
  OrderModel pending = verified;
  pending.status = "pending";
  struct Case {
    const char* name;
    ExamModel exam;
    std::optional<AttemptModel> attempt;
    QList<OrderModel> orders;
    QString text;
    bool enabled;
  };
  const ExamModel closed = with([](ExamModel& e) { e.status = "draft"; });
  const ExamModel priced = with([](ExamModel& e) { e.priceInr = 499; });
  const ExamModel held = with([](ExamModel& e) { e.resultMode = "after_publish"; });
  // A paid exam whose window opens an hour from now, used with a verified order to show that
  // payment does not open it early.
  const ExamModel future = with([&](ExamModel& e) {
    e.priceInr = 499;
    e.scheduleStart = now + std::chrono::hours(1);
  });
  // The order of cases mirrors precedence: an attempt's status decides the button even on a draft
  // exam, and only with no attempt do the exam's status, schedule and orders matter. With a price,
  // only a verified order as the last entry unlocks "Start exam"; a pending last order still asks
  // to buy.
  const std::vector<Case> cases{
      {"in progress, even when closed", closed, attemptWithStatus("in_progress"), {}, "Resume exam", true},
      {"held results", held, attemptWithStatus("submitted"), {}, "Result pending — admin will publish", false},
      {"immediate results", base, attemptWithStatus("submitted"), {}, "View result", true},
      {"unpublished", closed, std::nullopt, {}, "Exam is not open right now", false},
      {"not yet open, paid", future, std::nullopt, {verified}, "Exam is not open right now", false},
      {"priced, no order", priced, std::nullopt, {}, "Buy for ₹499", true},
      {"priced, pending order", priced, std::nullopt, {pending}, "Buy for ₹499", true},
      {"priced, last order verified", priced, std::nullopt, {pending, verified}, "Start exam", true},
      {"free", base, std::nullopt, {}, "Start exam", true},
  };
  // The same screen type is rebuilt for every case so no state carries over; SCOPED_TRACE names
  // the failing case in the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExamDetailScreen screen(c.exam, ExamDetailScreen::Options{false});
    // Attempt and orders are handed in as ready data values, so the button is computed without any
    // store read.
    screen.setAttempt(state::AsyncValue<std::optional<AttemptModel>>::data(c.attempt));
    screen.setOrders(state::AsyncValue<QList<OrderModel>>::data(c.orders));
    // The button is compared by its "fullText" property rather than its visible text, which may be
    // shortened to fit.
    EXPECT_EQ(screen.actionButton()->property("fullText").toString(), c.text);
    EXPECT_EQ(screen.actionButton()->isEnabled(), c.enabled);
  }
}

TEST_F(ExamScreensTest, FactsFollowTheExam) {
  struct Case {
    double negativeMark;
    bool withSchedule;
    std::optional<QString> negativeText;
  };
  // A negative mark of 1 is still written with one decimal as "-1.0", and a mark of 0 produces no
  // "Negative marking" row at all.
  const std::vector<Case> cases{{0.25, true, "-0.25 per wrong answer"}, {1, false, "-1.0 per wrong answer"},
                                {0, false, std::nullopt}};
  for (const auto& c : cases) {
    ExamModel e = ExamModel::fromDoc("ex", {{"title", "T"}, {"status", "published"}, {"negativeMark", c.negativeMark}});
    // Setting both ends of the schedule should add the "Opens" and "Closes" fact rows; without a
    // schedule neither row exists.
    if (c.withSchedule) e.scheduleStart = e.scheduleEnd = app::DateTime::now();
    ExamDetailScreen screen(e, ExamDetailScreen::Options{false});
    screen.setAttempt(state::AsyncValue<std::optional<AttemptModel>>::data(std::nullopt));
    // Fact rows are found by object name "fact_" plus their label, and each row's value sits in a
    // child QLabel named "value".
    auto* row = screen.findChild<QWidget*>("fact_Negative marking");
    EXPECT_EQ(row != nullptr, c.negativeText.has_value());
    if (row && c.negativeText) {
      EXPECT_EQ(row->findChild<QLabel*>("value")->text(), *c.negativeText);
    }
    EXPECT_EQ(screen.findChild<QWidget*>("fact_Opens") != nullptr, c.withSchedule);
    EXPECT_EQ(screen.findChild<QWidget*>("fact_Closes") != nullptr, c.withSchedule);
  }
}

// The exam pages carry the app's one page bar: the page's own background under it, no fill or
// divider of their own, and a long title cut to the bar rather than widening the page.
TEST_F(ExamScreensTest, ExamPagesUseTheAppsPageBar) {
  // Ten repeats make a title far wider than the 800-pixel pages, forcing the bar to elide it.
  const ExamModel exam = ExamModel::fromDoc("ex", {{"title", QString("A very long exam title ").repeated(10)}});
  ExamDetailScreen detail(exam, ExamDetailScreen::Options{false});
  detail.setAttempt(state::AsyncValue<std::optional<AttemptModel>>::data(std::nullopt));
  ResultScreen result(exam, "ex_u", ResultScreen::Options{false, nullptr});
  result.showLoaded(attemptWithStatus("submitted"), {}, {}, std::nullopt);
  app::ExamPlayerScreen player(exam, attemptWithStatus("in_progress"), app::ExamPlayerScreen::Options{false, nullptr});
  app::QuestionModel q;
  q.id = "q1";
  q.text = "Q";
  q.options = {{"a", "A"}};
  // Loads one question into the player's state so it shows its question page, and with it the page
  // bar.
  player.state()->preview({q}, {}, {}, 0, std::chrono::minutes(5), 0);
  for (QWidget* page : std::initializer_list<QWidget*>{&detail, &result, &player}) {
    SCOPED_TRACE(page->metaObject()->className());
    page->resize(800, 700);
    page->show();
    pump(10);
    app::PageBar* bar = nullptr;
    // A page may hold more than one PageBar; only one visible to the page is checked, and the last
    // such one found is kept.
    for (auto* b : page->findChildren<app::PageBar*>()) {
      if (b->isVisibleTo(page)) bar = b;
    }
    ASSERT_TRUE(bar);
    // An empty style sheet and no auto-filled background mean the bar paints nothing itself, so
    // the page's background shows through.
    EXPECT_TRUE(bar->styleSheet().isEmpty());
    EXPECT_FALSE(bar->autoFillBackground());
    EXPECT_LE(bar->width(), 800);
    auto* title = bar->findChild<QLabel*>("pageTitle");
    // U+2026 is the ellipsis; the label is cut while the bar's title() still returns the full exam
    // title.
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(bar->title(), exam.title);
    page->hide();
  }
}

// The strict-mode card claims blocked screenshots only where the player really blocks them.
TEST_F(ExamScreensTest, StrictModeSaysWhatThisSystemDoes) {
  // The screenshot sentence appears only when blocking is claimed, while the server-clock sentence
  // appears either way and no text mentions a phone.
  EXPECT_TRUE(ExamDetailScreen::strictModeText(true).contains("screenshots are blocked"));
  EXPECT_FALSE(ExamDetailScreen::strictModeText(false).contains("screenshots are blocked"));
  for (bool blocked : {true, false}) {
    EXPECT_TRUE(ExamDetailScreen::strictModeText(blocked).contains("enforced by the server clock")) << blocked;
    EXPECT_FALSE(ExamDetailScreen::strictModeText(blocked).contains("phone")) << blocked;
  }
  ExamDetailScreen screen(ExamModel::fromDoc("ex", {{"title", "T"}}), ExamDetailScreen::Options{false});
  screen.setAttempt(state::AsyncValue<std::optional<AttemptModel>>::data(std::nullopt));
  auto* text = screen.findChild<QLabel*>("strictModeText");
  ASSERT_TRUE(text);
  // The shown label must equal the text for whatever the player reports about screen capture on
  // the running platform.
  EXPECT_EQ(text->text(), ExamDetailScreen::strictModeText(app::ExamPlayerScreen::blocksScreenCapture()));
}

TEST_F(ExamScreensTest, StartErrorsReadAsSentences) {
  // The cap is 220 characters: 221 characters become the first 220 plus an ellipsis, while exactly
  // 220 pass unchanged.
  const QString long221(221, QChar('x'));
  const QString long220(220, QChar('y'));
  const std::vector<std::pair<QString, QString>> cases{
      {"[permission-denied] no", "your account is not allowed to start this exam (profile or payment issue) — try "
                                 "signing out and back in"},
      {"[unavailable] down", "network problem — check your internet and try again"},
      {"a network error", "network problem — check your internet and try again"},
      {"Exception:   This exam has no questions yet.  ", "This exam has no questions yet."},
      {long221, QString(220, QChar('x')) + "…"},
      {long220, long220},
  };
  // Bracketed error codes and messages mentioning a network map to fixed sentences; otherwise an
  // "Exception:" prefix and surrounding spaces are stripped.
  for (const auto& [in, out] : cases) EXPECT_EQ(ExamDetailScreen::_friendly(in), out) << in.toStdString();
}

TEST_F(ExamScreensTest, StartPressedTwiceStartsOnceAndOpensThePlayer) {
  const QString uid = signInStudent();
  const ExamModel exam = seedExam();
  auto* screen = new ExamDetailScreen(exam);
  stack()->push(screen);
  // Waits until the screen offers "Start exam" and the user profile has loaded, so the clicks
  // reach a ready start path rather than a loading state.
  ASSERT_TRUE(runUntil([&] { return screen->actionButton()->property("fullText") == "Start exam"; }));
  ASSERT_TRUE(runUntil([&] { return container->read(app::userProfileProvider).hasValue(); }));
  // Two clicks in a row: the store must still show a single start, with attemptCount at 1 and one
  // in-progress attempt under the id "ex_" plus the user id.
  screen->actionButton()->click();
  screen->actionButton()->click();
  ASSERT_TRUE(runUntil([&] { return qobject_cast<app::ExamPlayerScreen*>(stack()->top()) != nullptr; }));
  EXPECT_EQ(stored("exams/ex")["attemptCount"], Value(int64_t(1)));
  EXPECT_EQ(stored("attempts/ex_" + uid)["status"], Value("in_progress"));
  EXPECT_EQ(stack()->count(), 2);  // the player replaced the detail page
}

// An open page whose result waits for the administrator turns to "View result" when the
// results are published (by another connection to the store), and back when they are hidden.
TEST_F(ExamScreensTest, AWaitingResultFollowsTheRelease) {
  const QString uid = signInStudent();
  // The exam holds results until published, and the seeded attempt is already submitted, so the
  // page starts on the disabled pending text.
  const ExamModel exam = seedExam({{"resultMode", "after_publish"}, {"resultsPublished", false}});
  seedAttempt(uid, 600, {{"status", "submitted"}, {"submittedAt", Value(Timestamp{1700000000, 0})}});
  auto* screen = new ExamDetailScreen(exam);
  stack()->push(screen);
  const auto text = [&] { return screen->actionButton()->property("fullText").toString(); };
  ASSERT_TRUE(runUntil([&] { return text() == QStringLiteral("Result pending — admin will publish"); }));
  // A second backend opened on the same store file writes as a separate connection, so the screen
  // can only notice the change through its own watch on the exam.
  std::shared_ptr<plugins::EmbeddedBackend> other = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  const auto release = [&](bool published) {
    // The whole stored exam document is copied and only resultsPublished changes, so the Set write
    // keeps every other field.
    Value::Map doc = *storedMap(QStringLiteral("exams/ex"));
    doc["resultsPublished"] = published;
    other->commit({{plugins::WriteOp::Set, QStringLiteral("exams/ex"), doc, {}}}, {});
  };
  release(true);
  // A 60-second limit allows for the change to travel from the other connection to this screen.
  ASSERT_TRUE(runUntil([&] { return text() == QStringLiteral("View result"); }, 60000)) << text().toStdString();
  EXPECT_TRUE(screen->actionButton()->isEnabled());
  release(false);
  ASSERT_TRUE(runUntil([&] { return text() == QStringLiteral("Result pending — admin will publish"); }, 60000));
  EXPECT_FALSE(screen->actionButton()->isEnabled());
}

// Each case pairs an exam, an attempt and an optional local grade, then checks which parts the
// result screen builds and the score it prints.
TEST_F(ExamScreensTest, TheResultShowsWhatTheAttemptHolds) {
  const ExamModel immediate = ExamModel::fromDoc("ex", {{"title", "T"}, {"negativeMark", 0.25}});
  const ExamModel held = ExamModel::fromDoc("ex", {{"title", "T"}, {"resultMode", "after_publish"}});
  auto q = [](const char* id) {
    app::QuestionModel m;
    m.id = id;
    m.text = QString("Question ") + id;
    m.options = {{"a", "Alpha"}, {"b", "Beta"}};
    return m;
  };
  const QList<app::QuestionModel> questions{q("q1"), q("q2")};
  AttemptModel submitted = attemptWithStatus("submitted");
  submitted.answers = {{"q1", {"a"}}, {"q2", {"zz"}}};
  const app::AnswerKeys keys{{"q1", {"a"}}, {"q2", {"b"}}};
  // With q1 right, q2 answered with an option that does not exist, one mark a question and 0.25
  // off a wrong answer, the estimate is 1 − 0.25 = 0.75, printed as "0.8 / 2".
  const app::GradeResult local = app::Grader::grade(submitted.answers, keys, questions, 0.25, 1);
  // A copy of the submitted attempt carrying an admin's grade, which the screen shows as final
  // instead of any local estimate.
  AttemptModel graded = submitted;
  graded.gradedBy = "admin";
  graded.score = 2;
  graded.totalMarks = 2;
  graded.percentage = 100;
  graded.passed = true;
  graded.perQuestion = Value::Map{{"q1", Value::Map{{"state", "correct"}, {"awarded", 1.0}}},
                                  {"q2", Value::Map{{"state", "correct"}, {"awarded", 1.0}}}};
  struct Case {
    const char* name;
    ExamModel exam;
    AttemptModel attempt;
    std::optional<app::GradeResult> local;
    bool notice;   // the unverified notice
    QString score; // "" when pending
    bool review;
  };
  // A held exam hides even an admin-graded score and the review, and an in-progress attempt gets
  // no score or review, only the not-submitted card.
  const std::vector<Case> cases{
      {"admin grade", immediate, graded, std::nullopt, false, "2.0 / 2", true},
      {"local estimate", immediate, submitted, local, true, "0.8 / 2", true},
      {"held back", held, graded, std::nullopt, false, "", false},
      {"never submitted", immediate, attemptWithStatus("in_progress"), std::nullopt, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultScreen screen(c.exam, "ex_u", ResultScreen::Options{false, nullptr});
    screen.showLoaded(c.attempt, questions, keys, c.local);
    // The unverified notice appears only when the score comes from the local estimate rather than
    // a recorded grade.
    EXPECT_EQ(screen.findChild<QWidget*>("unverifiedNotice") != nullptr, c.notice);
    auto* score = screen.findChild<QLabel*>("scoreText");
    EXPECT_EQ(score ? score->text() : QString(), c.score);
    EXPECT_EQ(screen.findChild<QWidget*>("reviewHeading") != nullptr, c.review);
    EXPECT_EQ(screen.findChild<QWidget*>("notSubmittedCard") != nullptr, c.attempt.inProgress());
  }
  // A removed option shows as its id; a wrong answer's marks carry the sign.
  ResultScreen screen(immediate, "ex_u", ResultScreen::Options{false, nullptr});
  // q2's answer "zz" is not among its options, so the tile prints the raw id, and its −0.25 marks
  // print to one decimal as "-0.3".
  screen.showLoaded(submitted, questions, keys, local);
  auto* tile = screen.findChild<QWidget*>("review_q2");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->findChild<QLabel*>("yourAnswer")->text(), "Your answer: zz");
  EXPECT_EQ(tile->findChild<QLabel*>("correctAnswer")->text(), "Correct answer: Beta");
  EXPECT_EQ(tile->findChild<QLabel*>("marksLine")->text(), "Marks: -0.3 / 1");

  // A long question text gets two whole lines, cut with an ellipsis, never a clipped third.
  QList<app::QuestionModel> longer = questions;
  // Twelve repeats make the question far longer than two lines at 700 pixels wide.
  longer[0].text = QString("A long question that goes on and on ").repeated(12);
  ResultScreen wide(immediate, "ex_u", ResultScreen::Options{false, nullptr});
  wide.showLoaded(submitted, longer, keys, local);
  wide.resize(700, 900);
  wide.show();
  pump(20);
  auto* text = wide.findChild<app::ElideLabel*>("reviewQuestion");
  ASSERT_TRUE(text);
  // The expected line height comes from the light theme's titleSmall font, the style the review
  // question is expected to use.
  const int lineHeight = QFontMetrics(app::AppTheme::light().font(app::TextStyle::titleSmall)).lineSpacing();
  // Height for the current width is exactly two lines, the widget is at least that tall, and the
  // tooltip keeps the full text.
  EXPECT_EQ(text->heightForWidth(text->width()), 2 * lineHeight);
  EXPECT_GE(text->height(), 2 * lineHeight);
  EXPECT_EQ(text->toolTip(), longer[0].text);
}

// The player redraws its question on every change of its state (the clock ticks each second).
// A question whose content did not change keeps its widgets, so the student's scroll position
// stays; a changed one leaves nothing of the old drawing behind, even before the view was ever
// laid out (when every replaced widget would sit at the top left, over the position pill).
TEST_F(ExamScreensTest, RedrawingAQuestionLeavesNoGhosts) {
  app::QuestionModel q;
  q.id = "q1";
  q.text = "Which of these are vectors?";
  q.options = {{"a", "Velocity"}, {"b", "Mass"}, {"c", "Force"}};
  app::QuestionView view;
  view.resize(600, 200);
  // Two setQuestion calls before the view is ever shown: the second changes the selection and sets
  // the flag, which is the case where replaced widgets could be left stacked at the top left.
  view.setQuestion(q, q.options, {}, false, 0, 3);
  view.setQuestion(q, q.options, {"a"}, true, 0, 3);  // before the first show
  view.show();
  pump(20);
  auto visibleTiles = [&] {
    int n = 0;
    for (auto* tile : view.findChildren<app::OptionTile*>()) n += tile->isVisibleTo(&view) ? 1 : 0;
    return n;
  };
  // After showing, exactly the three option tiles and a single visible marked flag must remain.
  EXPECT_EQ(visibleTiles(), 3);
  int flags = 0;
  for (auto* flag : view.findChildren<QLabel*>("markedFlag")) flags += flag->isVisibleTo(&view) ? 1 : 0;
  EXPECT_EQ(flags, 1);

  // Tile pointers and the scroll position are recorded so an unchanged redraw can be checked to
  // keep the same widgets.
  const QList<app::OptionTile*> before = view.tiles();
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  const int scrolled = view.verticalScrollBar()->value();
  // Repeating the same arguments, as each clock tick does, must leave the tile pointers and the
  // scroll value untouched.
  view.setQuestion(q, q.options, {"a"}, true, 0, 3);  // a tick: nothing changed
  EXPECT_EQ(view.tiles(), before);
  EXPECT_EQ(view.verticalScrollBar()->value(), scrolled);
  // Adding "c" to the selection is a real change, so the tiles are rebuilt; still three are
  // visible and the third is selected.
  view.setQuestion(q, q.options, {"a", "c"}, true, 0, 3);
  pump(20);
  EXPECT_EQ(visibleTiles(), 3);
  EXPECT_TRUE(view.tiles()[2]->isSelected());
}

}  // namespace
}  // namespace zel::test::exam
