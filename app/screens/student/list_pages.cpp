#include "app/screens/student/list_pages.h"

#include <QEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/screens/student/dashboard_functions.h"
#include "app/screens/student/student_routes.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"

namespace zel::app {

ListPages buildListPages(QWidget* owner, const ListPagesLook& look, SearchController* controller,
                         std::function<void(const QString&)> onSearch) {
  ListPages p{};
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  p.pages = new QStackedWidget(owner);
  outer->addWidget(p.pages);

  p.status = new Slot;
  p.pages->addWidget(p.status);

  p.scroll = new QScrollArea;
  p.scroll->setObjectName(look.listName);
  p.scroll->setWidgetResizable(true);
  p.scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  p.top = new Slot(content);
  col->addWidget(p.top);
  col->addWidget(gap(look.gapAboveSearch));
  p.search = new DashboardSearch(look.searchHint, std::move(onSearch), controller, content);
  col->addWidget(p.search);
  if (look.gapBelowSearch > 0) col->addWidget(gap(look.gapBelowSearch));
  p.body = new Slot(content);
  col->addWidget(p.body);
  col->addStretch(1);
  p.scroll->setWidget(content);
  p.pages->addWidget(p.scroll);
  return p;
}

namespace {

class FocusWatch : public QObject {
 public:
  FocusWatch(QWidget* widget, std::function<void()> fn) : QObject(widget), fn_(std::move(fn)) {
    widget->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn && fn_) fn_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

void onFocusIn(QWidget* widget, std::function<void()> fn) { new FocusWatch(widget, std::move(fn)); }

std::optional<QString> classCourse(const state::AsyncValue<std::optional<UserModel>>& profile) {
  const auto& value = profile.valueOrNull();
  if (profile.hasError() || !value || !*value) return std::nullopt;
  return myClassFolder((*value)->currentClass);
}

void addTestSeriesCards(QVBoxLayout* col, QWidget* from, const QList<ExamModel>& exams, const QString& course) {
  addTestSeriesCards(col, from, testSeries(exams, course), course);
}

void addTestSeriesCards(QVBoxLayout* col, QWidget* from, const std::vector<SeriesEntry>& series, const QString& course) {
  for (const SeriesEntry& s : series) {
    const std::optional<QString> type = s.examType;
    col->addWidget(new TestSeriesCard(s.title, s.course, s.testCount, s.questionCount, s.icon,
                                      [from, course, type] { openTypeExams(from, course, type); }));
  }
}

}  // namespace zel::app
