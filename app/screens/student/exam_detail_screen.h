#pragma once
// The page between an exam card and the exam: the exam's facts and instructions and exactly
// one action, chosen from the student's attempt, the exam's publication and schedule and, for
// a priced exam, the student's order.
#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>
#include <optional>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "platform/state/async_value.h"

class QPushButton;
class QVBoxLayout;

namespace zel::app {

class ExamDetailScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool watch = true;  // follow the providers (the gallery feeds the states itself)
  };
  explicit ExamDetailScreen(ExamModel exam, QWidget* parent = nullptr);
  ExamDetailScreen(ExamModel exam, Options options, QWidget* parent = nullptr);

  // The watched attempt and the student's orders (the providers' states).
  void setAttempt(state::AsyncValue<std::optional<AttemptModel>> attempt);
  void setOrders(state::AsyncValue<QList<OrderModel>> orders);
  void setStarting(bool starting);

  // The action as it stands: its text and whether it is enabled.
  QPushButton* actionButton() const { return action_; }
  const ExamModel& exam() const { return exam_; }

  // "Could not start exam — " + this.
  static QString _friendly(const QString& errorText);
  // What strict mode holds on a machine where screen capture is (or is not) blocked; the page
  // says only what the player really does there.
  static QString strictModeText(bool captureBlocked);

 private:
  enum class Action { resume, resultPending, viewResult, notOpen, buy, start };
  Action action() const;
  std::optional<AttemptModel> knownAttempt() const;
  void render();
  void renderAction();
  void followRelease();
  QWidget* facts();
  QCoro::Task<> _start();
  void _openPlayer(const AttemptModel& attempt);

  ExamModel exam_;
  state::AsyncValue<std::optional<AttemptModel>> attempt_;
  state::AsyncValue<QList<OrderModel>> orders_;
  bool starting_ = false;
  QVBoxLayout* bodyHost_;
  QWidget* body_ = nullptr;
  QWidget* actionBar_;
  QPushButton* action_;
  int shownBody_ = -1;
};

}  // namespace zel::app
