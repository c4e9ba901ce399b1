// Gallery entries for the money road: the student's purchase page in each state of the order
// and of the payment settings, and the administrator's payments, students and student sheet.
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "app/screens/admin/order_actions.h"
#include "app/screens/admin/orders_screen.h"
#include "app/screens/admin/student_detail_sheet.h"
#include "app/screens/admin/students_screen.h"
#include "app/screens/admin/users_directory_screen.h"
#include "app/screens/student/buy_screen.h"
#include "platform/ui/modal.h"
#include "platform/base/errors.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

using app::AppSettings;
using app::ExamModel;
using app::OrderModel;

// A published exam priced at 499, the amount every order below records.
ExamModel pricedExam() {
  return ExamModel::fromDoc("ex", {{"title", "JEE Main Full Test 3 — Physics, Chemistry, Maths"},
                                   {"status", "published"},
                                   {"questionCount", 90},
                                   {"durationMin", 180},
                                   {"priceInr", 499}});
}

// An order for exam "ex" at the exam's price, taking its title from pricedExam; status and
// optional note are the only parts that vary.
OrderModel order(const char* status, std::optional<QString> note = std::nullopt) {
  OrderModel o;
  o.id = "ex_u1";
  o.examId = "ex";
  o.studentName = "Ria Sharma";
  o.examTitle = pricedExam().title;
  o.amountInr = 499;
  o.utr = "401234567890";
  o.status = status;
  o.note = std::move(note);
  return o;
}

using Settings = state::AsyncValue<AppSettings>;
using Orders = state::AsyncValue<QList<OrderModel>>;

// Payment settings with a non-empty UPI id, used by each purchase state that expects payment
// details.
Settings upi() { return Settings::data(AppSettings{"zelvano.school@okaxis", "Zelvano Academy"}); }

// Settings and orders are set separately, so each entry picks one state for each, such as loaded
// settings with no orders.
app::BuyScreen* buy(Settings settings, Orders orders) {
  auto* screen = new app::BuyScreen(pricedExam(), app::BuyScreen::Options{false});
  screen->setSettings(std::move(settings));
  screen->setOrders(std::move(orders));
  return screen;
}

// Settings in the error state, built from an "unavailable" CloudException.
Settings unreadable() {
  return Settings::error(std::make_exception_ptr(CloudException("unavailable", "The service is unavailable.")));
}

// Day 0 is 2025-02-23, ten days before the gallery's "now": every fixture date is in its past
// (they were nine months in its future, payments "reported" after the day they were reviewed).
constexpr int64_t kDay0 = 1740268800;

// Adds d days and h hours to kDay0; for example day(9) is 1740268800 + 9 × 86400 + 10 × 3600 =
// 1741082400, and fromTimestamp supplies the optional.
std::optional<app::DateTime> day(int d, int h = 10) {
  return app::DateTime::fromTimestamp(Timestamp{kDay0 + d * 86400 + h * 3600, 0});
}

// Two pending, two verified (one granted with "GRANTED" as utr) and one rejected with a note;
// creation days run from 9 down to 5, newest first.
QList<OrderModel> fixtureOrders() {
  auto o = [](const char* id, const char* name, const char* exam, int64_t amount, const char* utr, const char* status,
              int d, std::optional<QString> note = std::nullopt) {
    OrderModel m;
    m.id = id;
    m.examId = "ex";
    m.studentName = name;
    m.examTitle = exam;
    m.amountInr = amount;
    m.utr = utr;
    m.status = status;
    m.createdAt = day(d);
    m.note = std::move(note);
    return m;
  };
  return {o("ex_u1", "Ria Sharma", "JEE Main Full Test 3", 499, "401234567890", "pending", 9),
          o("ex_u2", "Arjun Mehta", "NEET Biology Sprint 2", 299, "401234567811", "pending", 8),
          o("ex_u3", "Kavya Iyer", "JEE Main Full Test 3", 499, "GRANTED", "verified", 7),
          o("ex_u4", "Rahul Verma", "Class 10 Maths Mock", 149, "509876543210", "rejected", 6, QString("Amount did not match")),
          o("ex_u5", "Sneha Patil", "JEE Main Full Test 3", 499, "401298765432", "verified", 5)};
}

// The search text is applied only when given; the tab index is passed straight to setTab.
QWidget* orders(int tab, std::optional<QString> search = std::nullopt) {
  auto* screen = new app::OrdersScreen(app::OrdersScreen::Options{false});
  screen->setOrders(state::AsyncValue<QList<OrderModel>>::data(fixtureOrders()));
  screen->setTab(tab);
  if (search) screen->setSearch(*search);
  return screen;
}

// heardAbout is set only when source is not empty, and heardAboutOther only for "other"; every
// person shares the same class, age, mobile and dates, even when not onboarded.
app::UserModel person(const char* id, const char* name, const char* email, const char* roll, bool active,
                      const char* source, bool onboarded = true, const char* role = "student") {
  app::UserModel u;
  u.id = id;
  u.name = name;
  u.email = email;
  u.rollNo = QString(roll);
  u.isActive = active;
  u.role = role;
  if (*source) u.heardAbout = QString(source);
  if (QString(source) == "other") u.heardAboutOther = QString("School notice board");
  u.onboardingCompleted = onboarded;
  u.onboardingCompletedAt = day(2);
  u.createdAt = day(1);
  u.currentClass = QString("Class 12");
  u.age = 17;
  u.mobile = QString("+91 98765 43210");
  return u;
}

// u2 and u5 are inactive, u3 is not onboarded and came through "other", and u4 is an admin with no
// roll number and no source.
QList<app::UserModel> people() {
  return {person("u1", "Ria Sharma", "ria@example.com", "SID00042", true, "instagram"),
          person("u2", "Arjun Mehta", "arjun@example.com", "SID00043", false, "youtube"),
          person("u3", "Kavya Iyer", "kavya@example.com", "SID00044", true, "other", false),
          person("u4", "Meera Nair", "meera@school.edu", "", true, "", true, "admin"),
          person("u5", "Rahul Verma", "rahul@example.com", "SID00045", false, "")};
}

QWidget* students(int tab) {
  auto* screen = new app::StudentsScreen(app::StudentsScreen::Options{false});
  QList<app::UserModel> blocked, active;
  // Inactive people go to the blocked list (u2, u5) and active ones to the active list (u1, u3,
  // u4).
  for (const auto& u : people()) (u.isActive ? active : blocked).append(u);
  screen->setBlocked(state::AsyncValue<QList<app::UserModel>>::data(blocked));
  screen->setActive(state::AsyncValue<QList<app::UserModel>>::data(active));
  screen->setTab(tab);
  return screen;
}

// setSource runs only when the optional is engaged; the not_set entry passes an engaged optional
// holding an empty QString.
QWidget* directory(std::optional<QString> source = std::nullopt) {
  auto* screen = new app::UsersDirectoryScreen(app::UsersDirectoryScreen::Options{false});
  screen->setUsers(state::AsyncValue<QList<app::UserModel>>::data(people()));
  if (source) screen->setSource(source);
  return screen;
}

// The sheet is built for people().front(), u1.
app::StudentDetailSheet* sheet(int tab) {
  auto* w = new app::StudentDetailSheet(people().front(), app::StudentDetailSheet::Options{false});
  QList<OrderModel> mine = fixtureOrders();
  // Removing index 4 drops ex_u5, leaving four orders.
  mine.removeAt(4);
  w->setOrders(state::AsyncValue<QList<OrderModel>>::data(mine));
  app::AttemptModel a;
  a.id = "ex_u1";
  a.examId = "ex";
  a.status = "submitted";
  a.startedAt = day(8, 9);
  a.submittedAt = day(8, 11);
  a.score = 62;
  a.totalMarks = 90;
  a.percentage = 68.9;
  a.passed = true;
  // b copies a and becomes in progress on exam "gone", which setExams does not include because it
  // holds only "ex"; b is listed before a. The percentage 68.9 is 62 / 90 rounded.
  app::AttemptModel b = a;
  b.id = "gone_u1";
  b.examId = "gone";
  b.status = "in_progress";
  w->setAttempts(state::AsyncValue<QList<app::AttemptModel>>::data({b, a}));
  ExamModel e = pricedExam();
  w->setExams(state::AsyncValue<QList<ExamModel>>::data({e}));
  // The first session has every field filled; the second has only an empty appVersion and a time.
  w->setSessions(state::AsyncValue<QList<Value::Map>>::data(
      {Value::Map{{"device", "Windows 11 · Dell Inspiron"}, {"appVersion", "1.0.21"}, {"city", "Pune"},
                  {"region", "Maharashtra"}, {"country", "India"}, {"ip", "103.21.4.9"},
                  {"at", Value(Timestamp{kDay0 + 9 * 86400 + 8 * 3600, 0})}},
       Value::Map{{"appVersion", ""}, {"at", Value(Timestamp{kDay0 + 8 * 86400 + 6 * 3600, 0})}}}));
  w->tabs()->setCurrentIndex(tab);
  return w;
}

// The sheet as it opens over the students list.
QWidget* sheetOver(int) {
  // The host is the active students tab; the sheet itself opens in each entry's setup callback.
  auto* host = students(1);
  return host;
}

}  // namespace

GALLERY_ENTRY(admin_payments_pending, 1100, 820, [] { return orders(0); });
GALLERY_ENTRY(admin_payments_all, 1100, 820, [] { return orders(3); });
GALLERY_ENTRY(admin_payments_no_match, 1100, 820, [] { return orders(0, QString("zzz")); });
// No orders are ever set, so the screen keeps its initial state.
GALLERY_ENTRY(admin_payments_loading, 1100, 820, [] { return new app::OrdersScreen(app::OrdersScreen::Options{false}); });
// The order's amount is lowered to 399 while VerifyFacts carries the exam price 499, so the two
// differ.
GALLERY_ENTRY(admin_verify_dialog_price_differs, 1100, 820, [] { return orders(0); }, [](QWidget* content) {
  OrderModel o = fixtureOrders().front();
  o.amountInr = 399;
  ui::openDialog(content, app::verifyDialogContent(o, app::VerifyFacts{499, std::nullopt}));
});
// The pending order at 299 is verified against a UtrClaimHolder naming a different order id that
// already holds the same reference.
GALLERY_ENTRY(admin_verify_dialog_reference_used, 1100, 820, [] { return orders(0); }, [](QWidget* content) {
  ui::openDialog(content, app::verifyDialogContent(fixtureOrders()[1],
                                                   app::VerifyFacts{299, app::UtrClaimHolder{"ex2_u9", "Sneha Patil",
                                                                                             "NEET Biology Sprint 2"}}));
});
GALLERY_ENTRY(admin_students_blocked, 1100, 820, [] { return students(0); });
GALLERY_ENTRY(admin_students_active, 1100, 820, [] { return students(1); });
GALLERY_ENTRY(admin_directory, 1100, 820, [] { return directory(); });
GALLERY_ENTRY(admin_directory_not_set, 1100, 820, [] { return directory(QString()); });
// The sheet may take up to 90% of the content's height; each sheet entry opens the same sheet on a
// different tab.
GALLERY_ENTRY(admin_student_sheet_purchased, 1100, 900, [] { return sheetOver(0); }, [](QWidget* content) {
  ui::SheetOptions options;
  options.maxHeightFraction = 0.9;
  ui::openBottomSheet(content, sheet(0), options);
});
GALLERY_ENTRY(admin_student_sheet_attempts, 1100, 900, [] { return sheetOver(1); }, [](QWidget* content) {
  ui::SheetOptions options;
  options.maxHeightFraction = 0.9;
  ui::openBottomSheet(content, sheet(1), options);
});
GALLERY_ENTRY(admin_student_sheet_profile, 1100, 900, [] { return sheetOver(2); }, [](QWidget* content) {
  ui::SheetOptions options;
  options.maxHeightFraction = 0.9;
  ui::openBottomSheet(content, sheet(2), options);
});

GALLERY_ENTRY(buy_loading, 900, 820, [] { return buy(Settings::loading(), Orders::loading()); });
GALLERY_ENTRY(buy_pay, 900, 900, [] { return buy(upi(), Orders::data({})); });
GALLERY_ENTRY(buy_pending, 900, 900, [] { return buy(upi(), Orders::data({order("pending")})); });
GALLERY_ENTRY(buy_verified, 900, 900, [] { return buy(upi(), Orders::data({order("verified")})); });
// The note is only spaces, so the rejection has no readable reason.
GALLERY_ENTRY(buy_rejected_without_reason, 900, 1000, [] { return buy(upi(), Orders::data({order("rejected", "  ")})); });
// Settings with an empty UPI id, paired with a rejected order that has a reason.
GALLERY_ENTRY(buy_no_upi_id, 900, 820, [] {
  return buy(Settings::data(AppSettings{"", "Zelvano"}), Orders::data({order("rejected", "Amount did not match")}));
});
GALLERY_ENTRY(buy_settings_unreadable, 900, 820, [] { return buy(unreadable(), Orders::data({})); });
// buy returns the BuyScreen itself with no stack, so the callback can cast content directly; the
// utr field is filled before setSubmitting(true) runs.
GALLERY_ENTRY(buy_submitting, 900, 900, [] {
  auto* screen = buy(upi(), Orders::data({}));
  screen->utrField()->setText("401234567890");
  return screen;
}, [](QWidget* content) { static_cast<app::BuyScreen*>(content)->setSubmitting(true); });

}  // namespace zel::gallery
