#pragma once
// One account, shown to an administrator as a tall bottom sheet: what the student bought (verify
// or reject a pending payment, revoke a verified access, delete a rejected order, grant free
// access to a paid exam), what they attempted (reset an attempt so the exam can be taken again),
// and their onboarding answers and login history.
//
// The header and the Profile tab show the profile as it was when the sheet opened; the lists
// follow their live streams, so every action shows in place. Every action asks first (verifying
// too, with the same dialog as the payment review: the exam's real price and whether the
// reference already paid for another order), acts only on the state the administrator saw, and
// reports in a toast while the sheet is still open.
//
// Exam titles come from the loaded exams; an exam that no loaded list holds is read once by id,
// so an older exam shows its title, not its id.
// Threads: UI thread.
#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QWidget>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "app/models/user_model.h"
#include "platform/base/value.h"
#include "platform/state/async_value.h"

class QTabWidget;
class QVBoxLayout;

namespace zel::app {

class StudentDetailSheet : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool watch = true;  // follow the providers (the gallery feeds the states itself)
  };
  explicit StudentDetailSheet(UserModel profile, QWidget* parent = nullptr);
  StudentDetailSheet(UserModel profile, Options options, QWidget* parent = nullptr);

  // Opens the sheet over the context's window (0.9 of its height); completes when it closes.
  static QCoro::Task<> show(QWidget* context, UserModel profile);
  // Reads users/{uid} once and opens the sheet for it; an unreadable profile gives an error
  // toast instead.
  static QCoro::Task<> showForUid(QWidget* context, QString uid);

  void setOrders(state::AsyncValue<QList<OrderModel>> orders);
  void setAttempts(state::AsyncValue<QList<AttemptModel>> attempts);
  void setSessions(state::AsyncValue<QList<Value::Map>> sessions);
  void setExams(state::AsyncValue<QList<ExamModel>> exams);

  const UserModel& profile() const { return profile_; }
  QTabWidget* tabs() const { return tabs_; }
  QSize sizeHint() const override { return {720, 4000}; }

  // The exams that may be granted: published, priced, with questions, not already held by a
  // pending or verified order, in the exams' order (the loaded ones, then older ones read for
  // the grant).
  QList<ExamModel> eligibleExams() const;
  QString _attemptTitle(const AttemptModel& attempt) const;
  static QString _sessionLine(const Value::Map& session);
  static QString sessionTitle(const Value::Map& session);

  QCoro::Task<> _verify(OrderModel order);
  QCoro::Task<> _reject(OrderModel order);
  QCoro::Task<> _revoke(OrderModel order);
  QCoro::Task<> _grantAccess();
  QCoro::Task<> _resetAttempt(AttemptModel attempt);

 private:
  QWidget* header();
  void renderPurchased();
  void renderAttempts();
  void renderSessions();
  QWidget* profileTab();
  void fetchMissingTitles();
  QCoro::Task<> fetchTitle(QString examId);

  UserModel profile_;
  bool watch_;
  state::AsyncValue<QList<OrderModel>> orders_;
  state::AsyncValue<QList<AttemptModel>> attempts_;
  state::AsyncValue<QList<Value::Map>> sessions_;
  state::AsyncValue<QList<ExamModel>> exams_;
  QList<ExamModel> allPublished_;  // every published exam, read for a grant when the loaded ones are only the newest
  QMap<QString, QString> fetchedTitles_;
  QSet<QString> asked_;

  QTabWidget* tabs_;
  QVBoxLayout* purchasedHost_;
  QWidget* purchased_ = nullptr;
  QVBoxLayout* attemptsHost_;
  QWidget* attemptsList_ = nullptr;
  QVBoxLayout* sessionsHost_;
  QWidget* sessionsList_ = nullptr;
};

}  // namespace zel::app
