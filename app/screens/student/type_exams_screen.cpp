/*
 * Shows the published exams of one folder, optionally narrowed to one exam type, as a scrolling
 * list of cards under a page bar. Live, a CourseExamFeed pages in 30 exams at a time; its state is
 * turned into an AsyncValue and passed through setExams to render. Detached, the exams are given
 * once and no feed exists. render filters and picks loading, error, empty or list; showList builds
 * the scroll area once and then only replaces the LazyCardList items, whose nearEnd asks the feed
 * for its next page.
 */
#include "app/screens/student/type_exams_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/rounding.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/providers/course_exam_feed.h"
#include "app/providers/providers.h"
#include "app/widgets/common/lazy_card_list.h"
#include "platform/cloud/firestore.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/screens/student/exam_page_bar.h"
#include "app/screens/student/student_routes.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/ui/icons.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/refresh.h"
#include "platform/ui/responsive.h"

namespace zel::app {
namespace {

// Card colours always come from the light theme's scheme.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }


// A list card: the title, elided to two lines, beside a price pill, then one line of facts beside
// an Open button that runs the same action as tapping the card.
class ExamListCard : public TapCard {
 public:
  ExamListCard(const ExamModel& exam, Action action) : TapCard(action) {
    setObjectName(QStringLiteral("examListCard"));
    setAccessibleName(exam.title);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(16, 14, 12, 12);
    col->setSpacing(6);
    auto* top = new QHBoxLayout;
    QFont tf = AppTheme::light().font(TextStyle::titleMedium);
    tf.setWeight(QFont::Bold);
    top->addWidget(new ElideLabel(exam.title, tf, colors().onSurface, 2, this), 1);
    top->addWidget(new PricePill(exam, this), 0, Qt::AlignTop);
    col->addLayout(top);
    auto* bottom = new QHBoxLayout;
    auto* facts = new ElideLabel(TypeExamsScreen::listFacts(exam), AppTheme::light().font(TextStyle::bodySmall),
                                 colors().onSurfaceVariant, 1, this);
    facts->setObjectName(QStringLiteral("examListFacts"));
    bottom->addWidget(facts, 1);
    auto* open = compactButton(QStringLiteral("Open"), QStringLiteral("tonal"), {}, {}, this);
    open->setObjectName(QStringLiteral("examListOpen"));
    QObject::connect(open, &QPushButton::clicked, this, [this, action] { runSoon(this, action); });
    bottom->addWidget(open);
    col->addLayout(bottom);
  }
};

}  // namespace

TypeExamsScreen::TypeExamsScreen(const QString& folder, const std::optional<QString>& examType, QWidget* parent)
    : TypeExamsScreen(folder, examType, true, parent) {}

// A page with no feed and no refresh: the given exams are all it shows, and the error view's retry
// does nothing because feed_ stays null.
TypeExamsScreen* TypeExamsScreen::detached(const QString& folder, const std::optional<QString>& examType,
                                           state::AsyncValue<QList<ExamModel>> exams) {
  auto* page = new TypeExamsScreen(folder, examType, false, nullptr);
  page->setExams(std::move(exams));
  return page;
}

TypeExamsScreen::TypeExamsScreen(const QString& folder, const std::optional<QString>& examType, bool live,
                                 QWidget* parent)
    : QWidget(parent), folder_(folder), type_(examType), live_(live) {
  setObjectName(QStringLiteral("typeExamsScreen"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  col->addWidget(new ExamPageBar(this->title(), nullptr, this));

  body_ = new Slot(this);
  col->addWidget(body_, 1);

  if (live_) {
    // The feed is asked for this folder and type, 30 exams a page; render still filters what it
    // delivers.
    feed_ = new CourseExamFeed(cloud::Firestore::instance(), folder_, type_, 30, this);
    new ui::RefreshController(this, [this]() -> QCoro::Task<> {
      feed_->restart();
      co_return;
    });
    // An error keeps the exams already loaded as its value; before the first page arrives, the
    // value is loading.
    auto toValue = [this] {
      if (feed_->hasError()) return state::AsyncValue<QList<ExamModel>>::error(feed_->error(), feed_->exams());
      if (!feed_->loaded()) return state::AsyncValue<QList<ExamModel>>::loading();
      return state::AsyncValue<QList<ExamModel>>::data(feed_->exams());
    };
    // Under a pushed page (the exam's page, the player) a change waits until this page shows.
    auto deliver = [this, toValue] {
      // Before the first load, changes are drawn even while hidden, so the page is never stuck on
      // its loading view; after it, a hidden page only marks itself dirty until shownAgain.
      if (loadedOnce_ && !isVisible()) {
        dirty_ = true;
        return;
      }
      setExams(toValue());
    };
    connect(feed_, &CourseExamFeed::changed, this, deliver);
    connect(feed_, &CourseExamFeed::failed, this, deliver);
    connect(this, &TypeExamsScreen::shownAgain, this, [this, toValue] {
      if (!dirty_) return;
      dirty_ = false;
      setExams(toValue());
    });
    // Draws the loading view before the feed starts, so the page has a body at once.
    setExams(toValue());
    feed_->start();
  }
}

// For folder "Physics" and no type this is "Physics · " followed by kAllTestsTitle.
QString TypeExamsScreen::title() const {
  return folder_ + QStringLiteral(" · ") + type_.value_or(QString::fromLatin1(kAllTestsTitle));
}

QString TypeExamsScreen::emptyMessage(const QString& folder, const std::optional<QString>& examType) {
  if (!examType) return QStringLiteral("New ") + folder + QStringLiteral(" exams will appear here.");
  // For folder "Physics" and type "Mock": New Physics "Mock" tests will appear here.
  return QStringLiteral("New ") + folder + QStringLiteral(" \"") + *examType + QStringLiteral("\" tests will appear here.");
}

QString TypeExamsScreen::listFacts(const ExamModel& exam) {
  // Marks are rounded to no decimals; 25 questions, 60 minutes and 100 marks read "25 questions ·
  // 60 min · 100 marks", with " · closed now" added while the exam's window is shut.
  QString s = counted(exam.questionCount, QStringLiteral("question"), QStringLiteral("questions")) +
              QStringLiteral(" · ") + QString::number(exam.durationMin) + QStringLiteral(" min · ") +
              counted(toFixed(exam.totalMarks, 0), QStringLiteral("mark"), QStringLiteral("marks"));
  if (!exam.windowOpen()) s += QStringLiteral(" · closed now");
  return s;
}

void TypeExamsScreen::setExams(state::AsyncValue<QList<ExamModel>> exams) {
  exams_ = std::move(exams);
  render();
}

void TypeExamsScreen::render() {
  // Only the first load shows the loading view; a reload keeps the list on screen.
  if (exams_.isLoading() && !exams_.hasValue()) {
    if (!loadedOnce_) body_->set(new LoadingView());
    return;
  }
  // The error view replaces the list, so cards_ is cleared and the next success builds a fresh
  // scroll area.
  if (exams_.hasError()) {
    body_->set(new EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load exams"),
                              QStringLiteral("Check your internet connection and try again."), [this] {
                                if (feed_) feed_->restart();
                              }));
    cards_ = nullptr;
    return;
  }
  // A reload after the first load keeps the cards on screen; on a first load, a loading value that
  // already holds exams falls through and is drawn.
  if (exams_.isLoading() && loadedOnce_) return;
  loadedOnce_ = true;
  QList<ExamModel> shown;
  for (const ExamModel& e : exams_.valueOrNull().value_or(QList<ExamModel>())) {
    // Exams from another folder or of another type are dropped, since detached inputs may hold any
    // exams.
    if (folderName(e) != folder_) continue;
    if (type_ && e.examType != *type_) continue;
    shown << e;
  }
  if (shown.isEmpty()) {
    // The empty view replaced the list, so the next non-empty list must build it again.
    cards_ = nullptr;
    body_->set(new EmptyState(QStringLiteral("folder_open"), QStringLiteral("No tests here yet."),
                              emptyMessage(folder_, type_)));
    return;
  }
  showList(shown);
}

void TypeExamsScreen::showList(const QList<ExamModel>& shown) {
  // Built once; later renders only hand the existing LazyCardList a new item list.
  if (!cards_) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("typeExamsList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(0);
    cards_ = new LazyCardList(10, 8);
    // The next page of the course's exams once the list has built all it holds.
    connect(cards_, &LazyCardList::nearEnd, this, [this] {
      if (feed_) feed_->more();
    });
    col->addWidget(cards_);
    col->addStretch(1);
    scroll->setWidget(content);
    // Lists of a wide window stay readable.
    body_->set(new ui::MaxWidthBox(scroll, 1200));
  }
  std::vector<LazyCardList::Item> items;
  items.reserve(size_t(shown.size()));
  QPointer<TypeExamsScreen> self(this);
  for (const ExamModel& e : shown) {
    // Each item is keyed by the exam's id; the card's action holds a QPointer, so a tap after the
    // page is gone does nothing.
    items.push_back(LazyCardList::item<ExamModel>(e.id, e, [self](const ExamModel& exam) -> QWidget* {
      return new ExamListCard(exam, [self, exam] {
        if (self) openExamDetail(self, exam);
      });
    }));
  }
  cards_->setItems(std::move(items));
}

}  // namespace zel::app
