// Gallery entries for the admin home and the exam list, fed with fixture values (no store):
// the dashboard wide and narrow, loading, failed and all clear; the exam list with a further
// page, searching with no match, loading, failed and empty; and their confirmation dialogs.
#include <QDate>
#include <stdexcept>

#include "app/screens/admin/admin_home.h"
#include "app/screens/admin/exams_screen.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/ui/page_stack.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

using app::AdminHome;
using app::AttemptModel;
using app::DateTime;
using app::ExamModel;
using app::ExamsScreen;
using app::OrderModel;
using app::UserModel;
// Short alias for the AsyncValue states each Inputs member is wrapped in.
template <typename T>
using Async = state::AsyncValue<T>;

// Every fixture time is counted back from fixedNow(); for example hoursAgo(24) is exactly one day
// before it.
DateTime hoursAgo(int h) { return fixedNow() - std::chrono::hours(h); }

// Entries return the page inside a fresh PageStack; the dialog callbacks then look the screen up
// as a child.
QWidget* onStack(QWidget* page) {
  auto* stack = new ui::PageStack;
  stack->push(page);
  return stack;
}

// busy false gives small all-clear numbers with zero pending orders, attempts and revenue; busy
// true gives large ones such as revenueTotal 1248730. In both, the exam status counts add up to
// exams: 1 + 3 + 0 = 4, and 212 + 4650 + 258 = 5120.
app::DashboardCounts counts(bool busy) {
  if (!busy)
    return {{"students", 25}, {"blocked", 0}, {"exams", 4}, {"examsDraft", 1}, {"examsPublished", 3}, {"examsClosed", 0},
            {"submissions", 0}, {"inProgress", 0}, {"pendingOrders", 0}, {"verifiedOrders", 0}, {"revenueTotal", 0}};
  return {{"students", 1284}, {"blocked", 37},    {"exams", 5120},       {"examsDraft", 212},
          {"examsPublished", 4650}, {"examsClosed", 258}, {"submissions", 18640}, {"inProgress", 23},
          {"pendingOrders", 14}, {"verifiedOrders", 3120}, {"revenueTotal", 1248730}};
}

// Every member is wrapped with data(), even when its list is empty, so the all-clear home gets
// loaded empty lists rather than loading states.
AdminHome::Inputs inputs(bool busy) {
  AdminHome::Inputs in;
  in.counts = Async<app::DashboardCounts>::data(counts(busy));
  in.orphans = Async<int64_t>::data(busy ? 3 : 0);
  QList<OrderModel> orders;
  QList<UserModel> users;
  QList<AttemptModel> attempts;
  app::RevenueDays days;
  if (busy) {
    // Fourteen daily amounts are copied into days.bars, and today takes the last one, 5980.
    const int64_t bars[14] = {4990, 2990, 0, 7480, 5980, 1490, 9970, 3490, 4490, 0, 6980, 8470, 2490, 5980};
    for (int i = 0; i < 14; ++i) days.bars[size_t(i)] = bars[i];
    days.today = bars[13];
    // grantedBy defaults to false; only the granted order passes true.
    const auto order = [](const char* id, const char* name, const char* exam, int64_t amount, const char* status,
                          const char* utr, int h, bool grant = false) {
      OrderModel o;
      o.id = QString::fromUtf8(id);
      o.studentName = QString::fromUtf8(name);
      o.examTitle = QString::fromUtf8(exam);
      o.amountInr = amount;
      o.status = QString::fromUtf8(status);
      o.utr = QString::fromUtf8(utr);
      o.grantedBy = grant;
      o.createdAt = hoursAgo(h);
      return o;
    };
    // One order per status: pending, verified, verified by grant (utr "GRANTED", grantedBy true)
    // and rejected; o4 is 30 hours old, the others 1, 3 and 5.
    orders << order("o1", "Aarav Sharma", "NEET Biology PYQs 2019–2023", 299, "pending", "412345678901", 1)
           << order("o2", "Diya Patel", "NDA Mathematics Drill 3", 499, "verified", "512345678901", 3)
           << order("o3", "Kabir Singh", "NDA Mathematics Drill 3", 499, "verified", "GRANTED", 5, true)
           << order("o4", "Meera Iyer", "Class 10 Science Mock 1", 149, "rejected", "612345678901", 30);
    UserModel u;
    u.name = QStringLiteral("Ishaan Verma");
    u.email = QStringLiteral("ishaan.verma@example.com");
    u.createdAt = hoursAgo(2);
    users << u;
    // The running attempt starts at hoursAgo(0), that is, at fixedNow() itself.
    AttemptModel running;
    running.examId = QStringLiteral("e1");
    running.studentName = QStringLiteral("Riya Nair");
    running.status = QStringLiteral("in_progress");
    running.startedAt = hoursAgo(0);
    // done copies running and then overrides fields; its examId matches no exam in in.exams, which
    // holds only e1. Its score is 142.5 of 200.
    AttemptModel done = running;
    done.studentName = QStringLiteral("Vivaan Rao");
    done.examId = QStringLiteral("deleted-exam-7Qx");
    done.status = QStringLiteral("submitted");
    done.startedAt = hoursAgo(4);
    done.submittedAt = hoursAgo(3);
    done.score = 142.5;
    done.totalMarks = 200;
    attempts << running << done;
  }
  in.orders = Async<QList<OrderModel>>::data(orders);
  in.users = Async<QList<UserModel>>::data(users);
  in.attempts = Async<QList<AttemptModel>>::data(attempts);
  // in.exams holds just e1, the exam the running attempt refers to.
  ExamModel e1;
  e1.id = QStringLiteral("e1");
  e1.title = QStringLiteral("Class 10 Science — Full Syllabus Mock 1");
  in.exams = Async<QList<ExamModel>>::data({e1});
  in.revenue = Async<app::RevenueDays>::data(days);
  return in;
}

QWidget* home(bool busy) { return onStack(AdminHome::detached(inputs(busy))); }

// Only counts is set, to loading; every other Inputs member keeps its default value.
QWidget* homeLoading() {
  AdminHome::Inputs in;
  in.counts = Async<app::DashboardCounts>::loading();
  return onStack(AdminHome::detached(in));
}

// Starts from the busy inputs and replaces only counts with an error state, passing counts(true)
// along with the exception.
QWidget* homeError() {
  AdminHome::Inputs in = inputs(true);
  in.counts = Async<app::DashboardCounts>::error(
      std::make_exception_ptr(CloudException(QStringLiteral("unavailable"), QStringLiteral("offline"))),
      counts(true));
  return onStack(AdminHome::detached(in));
}

// createdAt is daysAgo whole days before fixedNow(), through hoursAgo(24 * daysAgo).
ExamModel exam(const char* id, const char* title, const char* folder, const char* type, const char* status, int64_t q,
               int64_t minutes, double marks, int64_t price, int daysAgo) {
  ExamModel e;
  e.id = QString::fromUtf8(id);
  e.title = QString::fromUtf8(title);
  e.folder = QString::fromUtf8(folder);
  e.examType = QString::fromUtf8(type);
  e.status = QString::fromUtf8(status);
  e.questionCount = q;
  e.durationMin = minutes;
  e.totalMarks = marks;
  e.priceInr = price;
  e.createdAt = hoursAgo(24 * daysAgo);
  return e;
}

// The exam statuses are published, draft, published, closed and draft; e4 has no folder or type
// and e5 has no questions. folderCounts run far past the five exams listed, two folders have no
// exam among them, and more is true.
ExamsScreen::Fixture examsFixture() {
  ExamsScreen::Fixture f;
  f.exams = {exam("e1", "Class 10 Science — Full Syllabus Mock 1", "Class 10", "Full Test", "published", 50, 90, 200, 0, 1),
             exam("e2", "Mathematics: Quadratic Equations Chapter Test", "Class 10", "Chapter Test", "draft", 25, 60, 100,
                  49, 2),
             exam("e3", "NDA Mathematics Drill 3", "NDA", "Mathematics", "published", 30, 60, 120, 499, 4),
             exam("e4", "English Grammar Practice Set", "", "", "closed", 20, 30, 20, 0, 6),
             exam("e5", "NEET Biology PYQs 2019–2023", "NEET - UG", "PYQs", "draft", 0, 180, 360, 299, 9)};
  f.folderCounts = {{"Class 10", 1840}, {"NDA", 412}, {"NEET - UG", 1203}, {"General", 95}, {"Olympiad prep", 1570}};
  f.more = true;
  return f;
}

// The fixture is handed to ExamsScreen::detached, so no store is read.
QWidget* examsWith(ExamsScreen::Fixture f) { return onStack(ExamsScreen::detached(f)); }

// Finds the ExamsScreen inside the PageStack that examsWith returned.
ExamsScreen* examsIn(QWidget* content) { return content->findChild<ExamsScreen*>(); }

}  // namespace

// Same busy data at 1280 and 600 pixels wide.
GALLERY_ENTRY(admin_home_1280, 1280, 1500, [] { return home(true); });
GALLERY_ENTRY(admin_home_600, 600, 1500, [] { return home(true); });
GALLERY_ENTRY(admin_home_all_clear, 1280, 1200, [] { return home(false); });
GALLERY_ENTRY(admin_home_loading, 1280, 720, [] { return homeLoading(); });
GALLERY_ENTRY(admin_home_error, 1280, 720, [] { return homeError(); });
// The busy home has 3 orphans; the callback starts purgeOrphans on the home found inside the
// stack.
GALLERY_ENTRY(admin_home_purge_dialog, 1280, 900, [] { return home(true); },
              [](QWidget* c) { spawn(c->findChild<AdminHome*>()->purgeOrphans(), "gallery purge"); });

GALLERY_ENTRY(admin_exams_1280, 1280, 900, [] { return examsWith(examsFixture()); });
GALLERY_ENTRY(admin_exams_600, 600, 900, [] { return examsWith(examsFixture()); });
// These fixtures set only state, so exams, folderCounts and more keep their defaults.
GALLERY_ENTRY(admin_exams_loading, 1280, 720, [] {
  ExamsScreen::Fixture f;
  f.state = ExamsScreen::Fixture::State::loading;
  return examsWith(f);
});
GALLERY_ENTRY(admin_exams_error, 1280, 720, [] {
  ExamsScreen::Fixture f;
  f.state = ExamsScreen::Fixture::State::error;
  return examsWith(f);
});
GALLERY_ENTRY(admin_exams_none_yet, 1280, 720, [] {
  ExamsScreen::Fixture f;
  f.state = ExamsScreen::Fixture::State::noExams;
  return examsWith(f);
});
// The exams are cleared while folderCounts and more stay, and a query is set, so the list is empty
// under an active search.
GALLERY_ENTRY(admin_exams_no_match, 1280, 720, [] {
  ExamsScreen::Fixture f = examsFixture();
  f.exams.clear();
  f.query = QStringLiteral("trigonometry");
  return examsWith(f);
});
GALLERY_ENTRY(admin_exams_all_shown, 1280, 900, [] {
  ExamsScreen::Fixture f = examsFixture();
  // A course holding one exam: its chip counts the one exam shown.
  f.folder = QStringLiteral("NDA");
  // exams[2] is e3, the one exam in the NDA folder, and its chip count is set to 1 to match.
  f.exams = {f.exams[2]};
  f.folderCounts[QStringLiteral("NDA")] = 1;
  f.more = false;
  return examsWith(f);
});
// examsFixture() is rebuilt here; exams[0] is the published e1, so togglePublish takes the
// unpublish path.
GALLERY_ENTRY(admin_exams_unpublish_dialog, 1280, 900, [] { return examsWith(examsFixture()); },
              [](QWidget* c) { spawn(examsIn(c)->togglePublish(examsFixture().exams[0]), "gallery unpublish"); });
// exams[3] is e4, the closed exam with no folder.
GALLERY_ENTRY(admin_exams_delete_dialog, 1280, 900, [] { return examsWith(examsFixture()); },
              [](QWidget* c) { spawn(examsIn(c)->deleteExam(examsFixture().exams[3]), "gallery delete"); });
GALLERY_ENTRY(admin_exams_force_delete_dialog, 1280, 900, [] { return examsWith(examsFixture()); },
              [](QWidget* c) {
                // The typed confirmation is opened directly, with its body text built around e1's
                // title.
                const ExamModel e = examsFixture().exams[0];
                spawn(examsIn(c)->confirmTyped(
                          QStringLiteral("forceDeleteDialog"), QStringLiteral("Permanently delete with submissions?"),
                          QStringLiteral("\"") + e.title +
                              QStringLiteral("\" has student submissions. Deleting it will also permanently remove "
                                             "every result for this exam. Type DELETE below to confirm."),
                          QStringLiteral("Delete everything")),
                      "gallery force delete");
              });
GALLERY_ENTRY(admin_exams_paid_delete_dialog, 1280, 900, [] { return examsWith(examsFixture()); },
              [](QWidget* c) {
                // Three paid orders for e3, each at its price of 499 and all with the same utr;
                // paidOrdersText builds the dialog body from them.
                const ExamModel e = examsFixture().exams[2];
                QList<OrderModel> paid;
                for (const char* name : {"Diya Patel", "Aarav Sharma", "Meera Iyer"}) {
                  OrderModel o;
                  o.studentName = QString::fromUtf8(name);
                  o.amountInr = 499;
                  o.utr = QStringLiteral("512345678901");
                  paid << o;
                }
                spawn(examsIn(c)->confirmTyped(QStringLiteral("paidDeleteDialog"),
                                               QStringLiteral("Delete an exam students paid for?"),
                                               ExamsScreen::paidOrdersText(e, paid), QStringLiteral("Delete exam")),
                      "gallery paid delete");
              });

}  // namespace zel::gallery
