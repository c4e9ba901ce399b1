#pragma once
// The Results tab: the performance figures and every completed attempt, newest submission first.
//
// The tab works only while it is shown: it starts following the student's attempts when first
// shown, and a change that arrives while it is hidden (another tab, a page pushed over the
// shell, the exam player) is drawn when it is shown again. A change redraws only the cards
// whose attempt or exam changed; the list builds its cards as it scrolls.
//
// An attempt's exam comes from the followed exams of the student's course, else it is read by
// id (ExamLookup);
// while that read runs the card shows the result as pending.
#include <QHash>
#include <QList>
#include <QWidget>
#include <memory>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/screens/student/dashboard_functions.h"
#include "platform/state/async_value.h"
#include "platform/state/provider_container.h"

class QScrollArea;

namespace zel::ui {
class RedrawGate;
class RefreshController;
}

namespace zel::app {

class ExamLookup;
class LazyCardList;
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

  LazyCardList* cards() const { return cards_; }

 private:
  StudentResultsScreen(bool live, QWidget* parent);
  void follow();
  void readProviders();
  void changed();
  void render();
  KnownExam examOf(const QString& id) const;

  bool live_;
  ui::RedrawGate* redraw_;
  Inputs inputs_;
  QHash<QString, ExamModel> catalogue_;
  state::ProviderSubscription courseSub_;
  QString followedCourse_;
  bool courseFollowed_ = false;
  std::shared_ptr<ExamLookup> lookup_;
  Slot* body_;
  QScrollArea* list_ = nullptr;
  Slot* overview_ = nullptr;
  Slot* section_ = nullptr;
  LazyCardList* cards_ = nullptr;
  std::optional<PerformanceStats> shownStats_;
  int shownCount_ = -1;
  ui::RefreshController* refresh_ = nullptr;
};

}  // namespace zel::app
