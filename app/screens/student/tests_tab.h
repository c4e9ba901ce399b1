#pragma once
// The Tests tab: every published exam of the shown course, its test series, a course selector
// and a search.
#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/user_model.h"
#include "platform/state/async_value.h"

class QScrollArea;
class QStackedWidget;

namespace zel::ui {
class RefreshController;
}

namespace zel::app {

class DashboardSearch;
class SearchController;
class Slot;

class StudentTestsScreen : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    state::AsyncValue<QList<ExamModel>> exams;
    state::AsyncValue<std::optional<UserModel>> profile;
  };

  explicit StudentTestsScreen(QWidget* parent = nullptr);
  static StudentTestsScreen* detached(Inputs inputs);

  void setInputs(Inputs inputs);
  std::optional<QString> selectedCourse() const { return selectedCourse_; }
  std::optional<QString> shownCourse() const;
  QString query() const { return query_; }
  // What the sheet's pick does: a new course is selected, the selected one is cleared.
  void pickCourse(const QString& course);

  // The exams listed: of the shown course (when any), matching the query, newest first.
  static QList<ExamModel> listedExams(const QList<ExamModel>& exams, const std::optional<QString>& course,
                                      const QString& query);

 private:
  StudentTestsScreen(bool live, QWidget* parent);
  void readProviders();
  void render();
  void renderList();
  void openSheet();

  bool live_;
  Inputs inputs_;
  std::optional<QString> selectedCourse_;
  QString query_;
  SearchController* ctrl_;
  QStackedWidget* pages_;
  QScrollArea* scroll_;
  Slot* status_;
  Slot* top_;
  Slot* body_;
  DashboardSearch* search_;
  ui::RefreshController* refresh_ = nullptr;
};

}  // namespace zel::app
