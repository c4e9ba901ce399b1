// Gallery entries for the money road: the student's purchase page in each state of the order
// and of the payment settings, and the administrator's payments, students and student sheet.
#include <QLineEdit>
#include <QPushButton>

#include "app/screens/student/buy_screen.h"
#include "platform/base/errors.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

using app::AppSettings;
using app::ExamModel;
using app::OrderModel;

ExamModel pricedExam() {
  return ExamModel::fromDoc("ex", {{"title", "JEE Main Full Test 3 — Physics, Chemistry, Maths"},
                                   {"status", "published"},
                                   {"questionCount", 90},
                                   {"durationMin", 180},
                                   {"priceInr", 499}});
}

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

Settings upi() { return Settings::data(AppSettings{"zelvano.school@okaxis", "Zelvano Academy"}); }

app::BuyScreen* buy(Settings settings, Orders orders) {
  auto* screen = new app::BuyScreen(pricedExam(), app::BuyScreen::Options{false});
  screen->setSettings(std::move(settings));
  screen->setOrders(std::move(orders));
  return screen;
}

Settings unreadable() {
  return Settings::error(std::make_exception_ptr(CloudException("unavailable", "The service is unavailable.")));
}

}  // namespace

GALLERY_ENTRY(buy_loading, 900, 820, [] { return buy(Settings::loading(), Orders::loading()); });
GALLERY_ENTRY(buy_pay, 900, 900, [] { return buy(upi(), Orders::data({})); });
GALLERY_ENTRY(buy_pending, 900, 900, [] { return buy(upi(), Orders::data({order("pending")})); });
GALLERY_ENTRY(buy_verified, 900, 900, [] { return buy(upi(), Orders::data({order("verified")})); });
GALLERY_ENTRY(buy_rejected_without_reason, 900, 1000, [] { return buy(upi(), Orders::data({order("rejected", "  ")})); });
GALLERY_ENTRY(buy_no_upi_id, 900, 820, [] {
  return buy(Settings::data(AppSettings{"", "Zelvano"}), Orders::data({order("rejected", "Amount did not match")}));
});
GALLERY_ENTRY(buy_settings_unreadable, 900, 820, [] { return buy(unreadable(), Orders::data({})); });
GALLERY_ENTRY(buy_submitting, 900, 900, [] {
  auto* screen = buy(upi(), Orders::data({}));
  screen->utrField()->setText("401234567890");
  return screen;
}, [](QWidget* content) { static_cast<app::BuyScreen*>(content)->setSubmitting(true); });

}  // namespace zel::gallery
