#pragma once
// The admin screens and services over the real plug-ins and store (see harness/test_world.h),
// with an identity service, a fresh app provider container per test and an administrator
// signed in.
#include <QAbstractButton>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

#include "harness/task_outcome.h"
#include "harness/test_world.h"
#include "support/test_support.h"

namespace zel::test::adminresults {

class AdminFixture : public ::testing::Test, public TestWorld {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An account with a profile of that role; returns the uid.
  QString addAccount(const QString& email, const QString& name, const QString& role);
  // `count` attempts at the exam: every third in progress, the others submitted with the
  // answers in `answers` (question id → option ids) for all of them.
  void addAttempts(const QString& examId, int count, const Value::Map& answers);

  // A window holding a page stack with `page` on it (the stack takes it).
  void showPage(QWidget* page);
  template <typename T>
  T* find(const QString& name) const {
    return window ? window->findChild<T*>(name) : nullptr;
  }
  // The text of the toast or snack bar shown now ("" when none).
  QString toastText() const;
  bool waitForToast(const QString& text, int ms = kHangGuardMs) const;
  // The open dialog's button with that label.
  QAbstractButton* dialogButton(const QString& label) const;
  static void click(QAbstractButton* button);

  static constexpr char kPassword[] = "test-pass-1";
  static constexpr char kAdminEmail[] = "boss@school.in";
  QString adminUid;
  std::unique_ptr<QWidget> window;
};

}  // namespace zel::test::adminresults
