#pragma once
// The Results tab: the performance figures and every completed attempt, newest submission first.
#include <QList>
#include <QWidget>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "platform/state/async_value.h"

namespace zel::ui {
class RefreshController;
}

namespace zel::app {

class Slot;

class StudentResultsScreen : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    state::AsyncValue<QList<AttemptModel>> attempts;
    state::AsyncValue<QList<ExamModel>> exams;
  };

  explicit StudentResultsScreen(QWidget* parent = nullptr);
  static StudentResultsScreen* detached(Inputs inputs);
  void setInputs(Inputs inputs);

 private:
  StudentResultsScreen(bool live, QWidget* parent);
  void readProviders();
  void render();

  bool live_;
  Inputs inputs_;
  Slot* body_;
  ui::RefreshController* refresh_ = nullptr;
};

}  // namespace zel::app
