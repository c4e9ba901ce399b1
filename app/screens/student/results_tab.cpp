#include "app/screens/student/results_tab.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/screens/student/student_routes.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/ui/refresh.h"

namespace zel::app {
namespace {

QCoro::Task<> refreshResults() {
  auto& c = state::appContainer();
  c.invalidate(myAttemptsProvider);
  c.invalidate(publishedExamsProvider);
  co_return;
}

}  // namespace

StudentResultsScreen::StudentResultsScreen(QWidget* parent) : StudentResultsScreen(true, parent) {}

StudentResultsScreen* StudentResultsScreen::detached(Inputs inputs) {
  auto* tab = new StudentResultsScreen(false, nullptr);
  tab->setInputs(std::move(inputs));
  return tab;
}

StudentResultsScreen::StudentResultsScreen(bool live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("studentResults"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = new Slot(this);
  outer->addWidget(body_);
  if (live_) {
    refresh_ = new ui::RefreshController(this, [] { return refreshResults(); });
    auto& c = state::appContainer();
    c.listen(myAttemptsProvider, this, [this](const auto&) { readProviders(); });
    c.listen(publishedExamsProvider, this, [this](const auto&) { readProviders(); });
    readProviders();
  }
}

void StudentResultsScreen::readProviders() {
  auto& c = state::appContainer();
  setInputs({c.read(myAttemptsProvider), c.read(publishedExamsProvider)});
}

void StudentResultsScreen::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  render();
}

void StudentResultsScreen::render() {
  if (inputs_.attempts.isLoading()) {
    body_->set(new LoadingView(QStringLiteral("Loading results…")));
    return;
  }
  if (inputs_.attempts.hasError()) {
    body_->set(new EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load your results"),
                              QStringLiteral("Check your internet connection and try again."), [this] {
                                if (live_) state::appContainer().invalidate(myAttemptsProvider);
                              }));
    return;
  }
  QList<AttemptModel> completed;
  for (const AttemptModel& a : inputs_.attempts.valueOrNull().value_or(QList<AttemptModel>())) {
    if (!a.inProgress()) completed << a;
  }
  sortBySubmittedDesc(completed);
  // While the exams load or after they failed nothing is known about them, so every result
  // stays held back rather than shown.
  QHash<QString, ExamModel> byId;
  if (!inputs_.exams.isLoading() && !inputs_.exams.hasError() && inputs_.exams.valueOrNull())
    byId = examsById(*inputs_.exams.valueOrNull());

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("resultsList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 16, 0, 24);
  col->setSpacing(0);
  auto* title = new QLabel(QStringLiteral("Results"));
  AppTheme::style(title, TextStyle::headlineSmall);
  title->setContentsMargins(16, 0, 16, 0);
  col->addWidget(title);
  col->addWidget(gap(16));
  col->addWidget(new PerformanceOverview(PerformanceStats::from(completed, byId)));
  col->addWidget(gap(20));
  auto* list = new QWidget;
  auto* l = new QVBoxLayout(list);
  l->setContentsMargins(16, 0, 16, 0);
  l->setSpacing(8);
  if (completed.isEmpty()) {
    l->addWidget(gap(16));
    l->addWidget(new EmptyState(QStringLiteral("assessment"), QStringLiteral("No results yet"),
                                QStringLiteral("Take a test and your result will appear here with score and accuracy.")));
  } else {
    l->addWidget(new SectionHeader(QStringLiteral("ALL RESULTS (%1)").arg(completed.size())));
    for (const AttemptModel& a : completed) {
      const auto it = byId.constFind(a.examId);
      std::optional<ExamModel> exam;
      if (it != byId.constEnd()) exam = *it;
      l->addWidget(new CompletedTestCard(a, exam, [this, exam] {
        if (exam) openExamDetail(this, *exam);
      }));
    }
  }
  col->addWidget(list);
  col->addStretch(1);
  scroll->setWidget(content);
  body_->set(scroll);
}

}  // namespace zel::app
