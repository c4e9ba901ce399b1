#pragma once
// The Tests tab: every published exam of the shown course, its test series, a course selector
// and a search.
//
// The course's exams come from a query on the course, a page at a time as the list scrolls
// (CourseExamFeed); the count and the series come from the course's exams with only what they
// count (courseSeriesProvider, the home's list, so a tab opened from the home has them
// already); a search of a course follows that course's whole exams (courseCatalogueProvider,
// from the moment the student clicks into the field), a search over every course reads them
// all once. The tab starts following its data when first shown, draws only while shown, builds
// only the cards near the screen and keeps the cards of exams that did not change. A search
// runs once typing pauses.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/user_model.h"
#include "app/screens/student/dashboard_functions.h"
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

class CourseExamFeed;
class DashboardSearch;
class LazyCardList;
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

  LazyCardList* cards() const { return cards_; }
  // The feed of the shown course's exams (null without a course, or before it is needed).
  CourseExamFeed* feed() const { return feed_; }

 private:
  StudentTestsScreen(bool live, QWidget* parent);
  void follow();
  void readProviders();
  void changed();
  void render();
  void renderList();
  void openSheet();
  void useFeed(bool searching, const std::optional<QString>& course);
  // Follows the course's whole exams for a search in it; what they are, none while loading.
  void searchIn(const QString& course);
  std::optional<QList<ExamModel>> courseSearchSource(const QString& course);
  QCoro::Task<> loadTotal();
  QCoro::Task<> loadSearch();

  bool live_;
  ui::RedrawGate* redraw_;
  Inputs inputs_;
  QTimer* searchPause_;
  state::ProviderSubscription courseSub_;
  QString followedCourse_;
  bool courseFollowed_ = false;
  std::optional<int> allCount_;
  std::optional<QList<ExamModel>> searchSource_;
  state::ProviderSubscription searchCourseSub_;
  QString searchCourse_;
  bool searchLoading_ = false;
  CourseExamFeed* feed_ = nullptr;
  LazyCardList* cards_ = nullptr;
  Slot* seriesSlot_ = nullptr;
  Slot* countSlot_ = nullptr;
  QWidget* built_ = nullptr;
  std::optional<QString> builtCourse_;
  bool builtTop_ = false;
  std::optional<std::vector<SeriesEntry>> builtSeries_;
  QString builtCount_;
  QString listedNeedle_;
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
