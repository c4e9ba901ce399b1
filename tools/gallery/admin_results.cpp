// Gallery entries for the administrator's results page, the settings page with its update
// card, and the student's profile tab, fed with fixture models (no store).
#include <algorithm>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <chrono>
#include <QScrollArea>

#include "app/models/app_settings.h"
#include "app/models/app_update_info.h"
#include "app/screens/admin/app_update_card.h"
#include "app/screens/admin/results_screen.h"
#include "app/screens/admin/settings_screen.h"
#include "app/screens/student/licences_page.h"
#include "app/screens/student/profile_screen.h"
#include "platform/ui/page_stack.h"
#include <QAbstractButton>
#include "gallery.h"
#include "platform/state/async_value.h"

namespace zel::gallery {
namespace {

// Short name for the state wrapper. The fixtures below use its data, loading and error factories
// to put each screen into one state without a store.
template <typename T>
using Async = state::AsyncValue<T>;

// Chooses the state settings() leaves the update card in. Loading calls nothing on the card,
// failed calls showFailed, and ready calls showLoaded with sample release info.
enum class Card { loading, failed, ready };

// Builds a settings screen with live off and stored settings already loaded, so only the update
// card differs between the settings entries.
QWidget* settings(Card card) {
  auto* page = new app::SettingsScreen(app::SettingsScreen::Options{.live = false});
  app::AppSettings stored;
  stored.upiId = QStringLiteral("greenfield@okaxis");
  stored.upiName = QStringLiteral("Greenfield Academy");
  page->setSettings(Async<app::AppSettings>::data(stored));
  if (card == Card::failed) page->updateCard()->showFailed();
  if (card == Card::ready) {
    app::AppUpdateInfo info;
    info.latestVersion = QStringLiteral("1.0.14");
    info.exeUrl = QStringLiteral("/downloads/ZelvanoSetup-1.0.14.exe");
    info.notes = QStringLiteral("Faster results page and a clearer exam timer.");
    page->updateCard()->showLoaded(info);
  }
  return page;
}

// Scrolls the page's list down to the update card.
void scrollToCard(QWidget* content) {
  // Does nothing when the page holds no scroll area. The cast assumes content came from
  // settings(), as it does in every entry that passes this step. The 40 pixel vertical margin
  // leaves room around the card.
  if (auto* scroll = content->findChild<QScrollArea*>()) scroll->ensureWidgetVisible(
      static_cast<app::SettingsScreen*>(content)->updateCard(), 0, 40);
}

// ---- results ----

app::ExamModel exam(const QString& id, const QString& title, const QString& status, bool afterPublish, bool published) {
  // Builds one exam fixture. afterPublish picks the after_publish result mode over immediate, and
  // published sets whether its results are out.
  app::ExamModel e;
  e.id = id;
  e.title = title;
  e.status = status;
  e.resultMode = afterPublish ? QStringLiteral("after_publish") : QStringLiteral("immediate");
  e.resultsPublished = published;
  return e;
}

// Four exams that mix status, result mode and publication. results() takes the first, an
// after-publish exam whose results are not yet published, as the chosen exam.
QList<app::ExamModel> exams() {
  return {exam("e1", "Class 10 Science — Full Syllabus Mock 1", "published", true, false),
          exam("e2", "Mathematics: Quadratic Equations Chapter Test", "published", false, false),
          exam("e3", "NEET Biology PYQs 2019–2023", "closed", true, true),
          exam("e4", "English Grammar Practice Set", "draft", false, false)};
}

// Builds attempt i of exam e1. Start times step back 90 minutes per index, and each submitted
// attempt ends 30 minutes after it starts: i = 2 starts 210 and ends 180 minutes before the fixed
// now. A null percentage leaves every score field unset.
app::AttemptModel attempt(int i, const QString& name, const QString& roll, bool inProgress, std::optional<double> pctv,
                          bool admin, int violations = 0, bool autoSubmitted = false) {
  app::AttemptModel a;
  a.id = QStringLiteral("e1_s%1").arg(i);
  a.examId = QStringLiteral("e1");
  a.studentName = name;
  a.rollNo = roll;
  a.status = inProgress ? QStringLiteral("in_progress") : QStringLiteral("submitted");
  a.startedAt = fixedNow() - std::chrono::minutes(90 * i + 30);
  if (!inProgress) a.submittedAt = fixedNow() - std::chrono::minutes(90 * i);
  a.violationCount = violations;
  a.autoSubmitted = autoSubmitted;
  if (pctv) {
    // Marks are out of 200, so the score is twice the percentage, and 40 or more passes. 82.5
    // gives 165 and a pass; 37 gives 74 and a fail.
    a.totalMarks = 200;
    a.score = *pctv * 2;
    a.percentage = *pctv;
    a.passed = *pctv >= 40;
    // Sixty questions: the counts add up, and every answered question is saved.
    const int64_t correct = int64_t(*pctv / 2);
    // For 82.5 this gives 41 correct, min(12, 19) = 12 wrong and 7 skipped, so q1 to q53 get
    // answers. For 37 it gives 18 correct, 12 wrong and 30 skipped.
    const int64_t wrong = std::min<int64_t>(12, 60 - correct);
    a.correctCount = correct;
    a.wrongCount = wrong;
    a.skippedCount = 60 - correct - wrong;
    for (int64_t q = 0; q < correct + wrong; ++q) a.answers[QStringLiteral("q%1").arg(q + 1)] = QStringList{QStringLiteral("a")};
  }
  if (admin) a.gradedBy = QStringLiteral("admin");
  return a;
}

// Five attempts: a graded pass and a graded fail, one in progress, one auto-submitted with three
// violations, and one submitted with no roll number and no score.
QList<app::AttemptModel> attempts() {
  return {attempt(1, "Ananya Sharma", "SID00042", false, 82.5, true),
          attempt(2, "Rahul Verma", "SID00043", false, 37.0, true, 1),
          attempt(3, "Meera Iyer", "SID00051", true, std::nullopt, false),
          attempt(4, "Arjun Nair", "SID00060", false, 64.0, false, 3, true),
          attempt(5, "Fatima Khan", "", false, std::nullopt, false)};
}

// With chosen false this yields the exam chooser with an orphan count of three. With chosen true
// it opens the first exam, showing either a default summary with no attempts or the full sample.
QWidget* results(bool chosen, bool empty = false) {
  std::optional<app::ExamModel> e;
  if (chosen) e = exams().front();
  auto* page = new app::ResultsScreen(e, app::ResultsScreen::Options{.live = false});
  page->setExams(Async<QList<app::ExamModel>>::data(exams()));
  if (!chosen) {
    page->setOrphans(3);
    return page;
  }
  if (empty) {
    page->setSummary(app::ResultsSummary{});
    page->showAttempts({}, true, true);
    return page;
  }
  app::ResultsSummary sum;
  sum.attempts = 1240;
  sum.submitted = 1180;
  sum.graded = 1100;
  sum.passed = 712;
  // Set to 1100 graded times 61.4, which is 67540: the total that a 61.4 average over the graded
  // attempts gives.
  sum.percentSum = 1100 * 61.4;
  page->setSummary(sum);
  page->showAttempts(attempts(), true, false);
  return page;
}

// No exam list is passed, so the chooser stays in the state it starts in before any data arrives.
QWidget* chooserLoading() {
  auto* page = new app::ResultsScreen(std::nullopt, app::ResultsScreen::Options{.live = false});
  return page;
}

// ---- profile ----

QWidget* profile(int state) {
  // state picks the fixture: 1 is loading, 2 is an error, and 3 is a loaded profile with
  // onboarding not completed. Any other value is a loaded profile with onboarding completed. The
  // version is set in every case.
  auto* tab = new app::ProfileScreen(app::ProfileScreen::Options{.live = false});
  tab->setVersion(QStringLiteral("1.0.14"));
  if (state == 1) {
    tab->setProfile(Async<std::optional<app::UserModel>>::loading());
    return tab;
  }
  if (state == 2) {
    tab->setProfile(Async<std::optional<app::UserModel>>::error(
        std::make_exception_ptr(std::runtime_error("offline"))));
    return tab;
  }
  app::UserModel u;
  u.id = QStringLiteral("u1");
  u.name = QStringLiteral("Ananya Sharma");
  u.email = QStringLiteral("ananya@greenfield.edu.in");
  u.rollNo = QStringLiteral("SID00042");
  u.currentClass = QStringLiteral("Class 10");
  u.onboardingCompleted = state != 3;
  tab->setProfile(Async<std::optional<app::UserModel>>::data(u));
  // Builds one login-session map. Its at field lies hoursAgo before the fixed now, so the three
  // sessions fall 2, 30 and 80 hours back, two of them from the same device.
  auto session = [](const char* device, const char* version, const char* city, const char* ip, int hoursAgo) {
    Value::Map m{{"device", device}, {"appVersion", version}, {"city", city}, {"region", "Karnataka"},
                 {"country", "India"}, {"ip", ip}};
    const auto at = fixedNow() - std::chrono::hours(hoursAgo);
    m["at"] = Value(at.toTimestamp());
    return m;
  };
  tab->setSessions(Async<QList<Value::Map>>::data({session("Windows 11 · DESKTOP-7Q2", "1.0.14", "Bengaluru", "49.37.12.8", 2),
                                                   session("Windows 10 · LAB-PC-04", "1.0.12", "Mysuru", "103.21.4.77", 30),
                                                   session("Windows 11 · DESKTOP-7Q2", "1.0.13", "Bengaluru", "49.37.12.8", 80)}));
  return tab;
}

// Opens the collapsed tiles.
void openTiles(QWidget* content) {
  // Sends a left-button release at (10, 10) to each named header. A name with no matching child is
  // skipped.
  for (const char* name : {"changePasswordHeader", "loginActivityHeader"}) {
    if (auto* t = content->findChild<QWidget*>(QString::fromLatin1(name))) {
      QMouseEvent press(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
      QCoreApplication::sendEvent(t, &press);
    }
  }
}

// Sends the same synthetic release as openTiles, for one object name. findChild returns a single
// match, so only one of several same-named widgets receives it, and nothing happens when none
// exists.
void tap(QWidget* content, const char* name) {
  if (auto* t = content->findChild<QWidget*>(QString::fromLatin1(name))) {
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(t, &release);
  }
}

}  // namespace

// When the --window option is given, entries 720 or more wide are drawn at that size instead. The
// rest always use their own size.
GALLERY_ENTRY(admin_results_chooser_800, 800, 700, [] { return results(false); });
GALLERY_ENTRY(admin_results_chooser_loading_800, 800, 600, [] { return chooserLoading(); });
GALLERY_ENTRY(admin_results_exam_500, 500, 900, [] { return results(true); });
GALLERY_ENTRY(admin_results_exam_1280, 1280, 860, [] { return results(true); });
GALLERY_ENTRY(admin_results_exam_empty_800, 800, 700, [] { return results(true, true); });
GALLERY_ENTRY(student_profile_500, 500, 1100, [] { return profile(0); });
GALLERY_ENTRY(student_profile_open_800, 800, 1300, [] { return profile(3); }, openTiles);
GALLERY_ENTRY(student_profile_loading_800, 800, 600, [] { return profile(1); });
GALLERY_ENTRY(student_profile_error_800, 800, 600, [] { return profile(2); });
GALLERY_ENTRY(student_profile_delete_800, 800, 800, [] { return profile(0); },
              [](QWidget* content) { tap(content, "deleteAccount"); });
// Clicks an attempt card once the sample results are shown, so the image captures what that click
// opens.
GALLERY_ENTRY(admin_results_detail_800, 800, 700, [] { return results(true); },
              [](QWidget* content) { tap(content, "attemptCard"); });
GALLERY_ENTRY(student_licences_800, 800, 1000, [] { return new app::LicencesPage(QStringLiteral("1.0.14")); });

// The first two settings entries build the same page; the second only scrolls the update card into
// view.
GALLERY_ENTRY(admin_settings_800, 800, 1000, [] { return settings(Card::ready); });
GALLERY_ENTRY(admin_settings_card_800, 800, 1000, [] { return settings(Card::ready); }, scrollToCard);
GALLERY_ENTRY(admin_settings_card_loading_800, 800, 900, [] { return settings(Card::loading); }, scrollToCard);
GALLERY_ENTRY(admin_settings_card_failed_500, 500, 900, [] { return settings(Card::failed); }, scrollToCard);

}  // namespace zel::gallery
