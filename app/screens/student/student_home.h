#pragma once
// The home tab: greeting, search over all published exams, exams to continue, the test series
// of the student's course (or a course picker), and the latest results.
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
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

class StudentHome : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    state::AsyncValue<QList<ExamModel>> exams;
    state::AsyncValue<QList<AttemptModel>> attempts;
    state::AsyncValue<std::optional<UserModel>> profile;
  };

  // Live: follows the published exams, the student's attempts and profile.
  explicit StudentHome(QWidget* parent = nullptr);
  // Fed by the caller (screen gallery): nothing is read or written.
  static StudentHome* detached(Inputs inputs);

  void setInputs(Inputs inputs);
  std::optional<QString> selectedCourse() const { return selectedCourse_; }
  QString query() const { return query_; }
  SearchController* searchController() const { return ctrl_; }

  // The first name shown in the greeting: the name up to its first space, else "Student".
  static QString firstName(const std::optional<UserModel>& profile);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  StudentHome(bool live, QWidget* parent);
  void readProviders();
  void render();
  void renderList();
  bool isWide() const;
  // The course picked in the sheet, else the one of the student's class.
  std::optional<QString> shownCourse() const;

  QWidget* dashboard(const QList<ExamModel>& exams, const QList<AttemptModel>& attempts);
  QWidget* _searchSection(const QList<ExamModel>& exams);
  QWidget* _testSeriesSection(const QList<ExamModel>& exams, const QString& course);
  QWidget* _coursePickerSection(const QList<ExamModel>& exams);
  void _pickCourse(const QString& course);
  void _openExam(const std::optional<ExamModel>& exam);
  void _goTab();
  void _showNotifications();
  void openCourseSheet();
  void retry();

  QCoro::Task<> saveClass(QString course);
  QCoro::Task<> resumeById(QString examId);

  bool live_;
  Inputs inputs_;
  std::optional<QString> selectedCourse_;
  QString query_;
  bool lastWide_ = false;

  SearchController* ctrl_;
  QStackedWidget* pages_;
  QScrollArea* scroll_;
  Slot* header_;
  Slot* body_;
  Slot* status_;
  DashboardSearch* search_;
  ui::RefreshController* refresh_ = nullptr;
};

}  // namespace zel::app
