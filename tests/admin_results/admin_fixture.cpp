/*
 * Builds an administrator's world for the admin screen tests and gives the tests their hands.
 * SetUp opens the store with identity and an app container, then signs in an administrator;
 * TearDown takes the window down before the world closes. showPage puts a single page in a fresh
 * window. click, dialogButton and waitForToast work on that window. addAccount and addAttempts
 * write profiles and attempts straight into the store.
 */
#include "admin_fixture.h"

#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "tests/harness/snack_bar_probe.h"

namespace zel::test::adminresults {

void AdminFixture::SetUp() {
  open({.identity = true, .appContainer = true});
  adminUid = addAccount(QString::fromLatin1(kAdminEmail), QStringLiteral("Head Office"), QStringLiteral("admin"));
  signIn(QString::fromLatin1(kAdminEmail), QString::fromLatin1(kPassword));
}

// The window is destroyed and the event loop turned before close(), so the widgets and their
// queued events go while the world they read from is still open.
void AdminFixture::TearDown() {
  if (window) window->close();
  window.reset();
  pump(10);
  close();
}

void AdminFixture::showPage(QWidget* page) {
  // Each call makes a new window; the reset of the old unique_ptr deletes any earlier window with
  // its pages.
  window = std::make_unique<QWidget>();
  window->resize(1000, 800);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* pages = new ui::PageStack;
  layout->addWidget(pages);
  pages->push(page);
  window->show();
}

QString AdminFixture::toastText() const {
  return shownSnackBarText(window.get());
}

bool AdminFixture::waitForToast(const QString& text, int ms) const {
  return runUntil([&] { return toastText() == text; }, ms);
}

QAbstractButton* AdminFixture::dialogButton(const QString& label) const {
  // Only the topmost modal route is searched, so a button of a dialog below it is never returned;
  // the label must match exactly and the button must be visible.
  ui::ModalRoute* route = window ? ui::ModalRoute::topmost(window.get()) : nullptr;
  if (!route) return nullptr;
  for (QAbstractButton* b : route->findChildren<QAbstractButton*>())
    if (b->text() == label && b->isVisible()) return b;
  return nullptr;
}

void AdminFixture::click(QAbstractButton* button) {
  ASSERT_TRUE(button);
  // A widget put into a shown layout appears on the next turn of the event loop, and is given its
  // size by the layout after that: a click at the middle of an empty box misses the button.
  QPointer<QAbstractButton> guard(button);
  ASSERT_TRUE(runUntil([&] { return guard && guard->isVisible() && guard->isEnabled() && !guard->size().isEmpty(); }))
      << button->objectName().toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
}

QString AdminFixture::addAccount(const QString& email, const QString& name, const QString& role) {
  // Every account shares kPassword and the roll number "ZEL-0001", so tests must not tell accounts
  // apart by roll number.
  const identity::Account a = makeAccount(email, QString::fromLatin1(kPassword), name);
  seed("users/" + a.uid, {{"name", name},
                          {"email", email},
                          {"role", role},
                          {"rollNo", "ZEL-0001"},
                          {"isActive", true},
                          {"onboardingCompleted", true},
                          {"createdAt", Value(Timestamp{1700000000, 0})}});
  return a.uid;
}

void AdminFixture::addAttempts(const QString& examId, int count, const Value::Map& answers) {
  Docs docs;
  Value::List order;
  // The question order is the answer map's keys, in the map's own order, so every attempt lists
  // the same questions.
  for (const auto& [id, _] : answers) order.push_back(Value(id));
  for (int i = 0; i < count; ++i) {
    const QString uid = QStringLiteral("s%1").arg(i, 5, 10, QLatin1Char('0'));
    // Every third attempt, from i = 2 on, stays in progress: with count 5, s00002 is in progress
    // and s00000, s00001, s00003 and s00004 are submitted.
    const bool inProgress = i % 3 == 2;
    Value::Map a{{"examId", examId},
                 {"studentId", uid},
                 {"studentName", QStringLiteral("Student %1").arg(i)},
                 {"rollNo", QStringLiteral("SID%1").arg(i, 5, 10, QLatin1Char('0'))},
                 {"status", inProgress ? "in_progress" : "submitted"},
                 {"startedAt", Value(Timestamp{1700000000 + i, 0})},
                 {"questionOrder", Value(order)},
                 {"answers", Value(answers)},
                 {"violationCount", 0}};
    // A submitted attempt ends 3600 seconds after the same base as its start, so submittedAt minus
    // startedAt is always one hour.
    if (!inProgress) a["submittedAt"] = Value(Timestamp{1700003600 + i, 0});
    docs.push_back({"attempts/" + examId + "_" + uid, a});
  }
  // All attempts go to the store in one call, named "attempts/<examId>_<uid>".
  seedAll(docs);
}

}  // namespace zel::test::adminresults
