#pragma once
// The home tab: greeting, search over all published exams, exams to continue, the test series
// of the student's course (or a course picker), and the latest results.
//
// The tab starts following its data when first shown and draws only while shown; a change that
// arrives while hidden is drawn when it is shown again. The dashboard is built again only when
// what it shows changed. A search runs once typing pauses, and its list builds the cards near
// the screen only.
//
// It reads only what it shows, so its start does not grow with the school: the course's type
// and question counts (courseSeriesProvider, which the Tests tab counts from too), the open
// attempts and a window of the latest ones, and the exams of its cards, each followed by id
// (ExamWatch) so that a result released meanwhile shows at once; the dashboard waits for those
// exams rather than draw a card without its exam. The other tabs read their own lists when
// first shown (the Tests tab counts from the home's course list).
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/user_model.h"
#include "platform/state/async_value.h"
#include "platform/state/provider_container.h"

class QScrollArea;
class QStackedWidget;
class QTimer;

namespace zel::ui {
class RedrawGate;
class RefreshController;
}

namespace zel::app {

class DashboardSearch;
class ExamWatch;
class LazyCardList;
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

  // Live: follows the course's counts, the student's open and latest attempts and profile.
  explicit StudentHome(QWidget* parent = nullptr);
  // Fed by the caller (screen gallery): nothing is read or written.
  static StudentHome* detached(Inputs inputs);

  void setInputs(Inputs inputs);
  std::optional<QString> selectedCourse() const { return selectedCourse_; }
  QString query() const { return query_; }
  SearchController* searchController() const { return ctrl_; }
  // The list of search matches (null before the first search).
  LazyCardList* searchResults() const { return searchCards_; }
  // How many times the dashboard was built (tests of what a change redraws).
  int dashboardBuilds() const { return dashboardBuilds_; }

  // The first name shown in the greeting: the name up to its first space, else "Student".
  static QString firstName(const std::optional<UserModel>& profile);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  StudentHome(bool live, QWidget* parent);
  void follow();
  void readProviders();
  QCoro::Task<> loadCounts();
  QCoro::Task<> loadSearch();
  void changed();
  void render();
  // False when the dashboard waits for the exams of its cards and none is shown yet.
  bool renderList();
  void followLatest(int window);
  void renderSearch();
  std::optional<ExamModel> examOf(const QString& id) const;
  bool isWide() const;
  // The course picked in the sheet, else the one of the student's class.
  std::optional<QString> shownCourse() const;

  QWidget* dashboard(const QList<ExamModel>& exams, const QList<AttemptModel>& attempts);
  void _searchSection(const QList<ExamModel>& exams);
  QWidget* _testSeriesSection(const QList<ExamModel>& exams, const QString& course);
  QWidget* _coursePickerSection(const QList<ExamModel>& exams);
  void _pickCourse(const QString& course);
  void _openExam(const std::optional<ExamModel>& exam);
  void _goTab();
  void _showNotifications();
  void openCourseSheet();
  void courseChanged();
  void retry();

  QCoro::Task<> saveClass(QString course);
  QCoro::Task<> resumeById(QString examId);

  bool live_;
  ui::RedrawGate* redraw_;
  Inputs inputs_;
  QHash<QString, ExamModel> byId_;
  state::ProviderSubscription courseSub_;
  // The home reads the student's open attempts and a window of the latest ones; the window
  // grows until it holds the completed attempts the dashboard shows (or every attempt).
  state::ProviderSubscription latestSub_;
  int latestWindow_ = 0;
  QString followedCourse_;
  bool courseFollowed_ = false;
  std::optional<std::vector<std::pair<QString, int>>> counts_;
  std::optional<QList<ExamModel>> searchSource_;
  bool searchLoading_ = false;
  bool searchFailed_ = false;
  // The exams of the continue and recent cards, followed by id.
  ExamWatch* watch_ = nullptr;
  std::optional<QString> selectedCourse_;
  QString query_;
  QString searchedNeedle_;
  bool lastWide_ = false;
  // What the dashboard last showed; it is built again only when this changes.
  struct Shown;
  std::shared_ptr<Shown> shown_;
  int dashboardBuilds_ = 0;
  QTimer* searchPause_;

  SearchController* ctrl_;
  QStackedWidget* pages_;
  QScrollArea* scroll_;
  Slot* header_;
  Slot* body_;
  Slot* dash_ = nullptr;
  QWidget* searchBox_ = nullptr;
  Slot* searchHead_ = nullptr;
  LazyCardList* searchCards_ = nullptr;
  Slot* status_;
  DashboardSearch* search_;
  ui::RefreshController* refresh_ = nullptr;
};

}  // namespace zel::app
