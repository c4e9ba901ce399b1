/*
 * Builds the test-series card, the course-picker sheet, the notifications sheet and the
 * four-figure performance overview. courseSheetContent builds the course sheet's content, which is
 * shown through ui::showBottomSheet. A tapped row closes the enclosing modal with its course name,
 * and the awaiting coroutine passes that name to pick. PerformanceOverview keeps its four cards as
 * direct children in a grid and updates them in place through setStats, matching them to values by
 * creation order. Its height depends on its width, so a resize that crosses the 600-pixel
 * breakpoint makes it ask its parent for a new size.
 */
#include "app/widgets/student/series_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/constants.h"
#include "app/core/theme.h"
#include "app/widgets/common/empty_state.h"
#include "platform/ui/aspect_grid_layout.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"

namespace zel::app {
namespace {

// Every colour and font here comes from the light theme.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

QFont styled(TextStyle style, int weight = -1) {
  QFont f = AppTheme::light().font(style);
  if (weight > 0) f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// An icon on a rounded tile of the primary container colour.
QWidget* iconTile(const QString& icon, int tile, int glyph, QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setFixedSize(tile, tile);
  box->setStyleSheet(QStringLiteral("QFrame { background: %1; border-radius: 12px; }").arg(colors().primaryContainer.name()));
  auto* l = new QHBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(new ui::IconView(ui::Icons::outlined(icon), glyph, colors().primary, box), 0, Qt::AlignCenter);
  return box;
}

}  // namespace

// ---- TestSeriesCard --------------------------------------------------------------------------

QString TestSeriesCard::countLineFor(int testCount, int64_t questionCount) {
  // A test count of zero or below gives an empty string, which hides the line. The question count
  // is not checked, so 0 shows as "0 Questions". For example, 1 and 25 give "1 Test · 25
  // Questions", and 3 and 1 give "3 Tests · 1 Question".
  if (testCount <= 0) return {};
  return QString::number(testCount) + QStringLiteral(" Test") + (testCount == 1 ? QString() : QStringLiteral("s")) +
         QStringLiteral(" · ") + QString::number(questionCount) + QStringLiteral(" Question") +
         (questionCount == 1 ? QString() : QStringLiteral("s"));
}

TestSeriesCard::TestSeriesCard(const QString& title, const QString& subtitle, int testCount, int64_t questionCount,
                               const QString& icon, Action action, QWidget* parent)
    : TapCard(action, parent), title_(title), countLine_(countLineFor(testCount, questionCount)) {
  setObjectName(QStringLiteral("testSeriesCard"));
  setAccessibleName(title);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 8, 12);
  row->setSpacing(12);
  // A 44-pixel tile with a 22-pixel icon, centred vertically beside the text column.
  row->addWidget(iconTile(icon, 44, 22, this), 0, Qt::AlignVCenter);
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  col->addWidget(new ElideLabel(title, styled(TextStyle::titleSmall, 700), colors().onSurface, 1, this));
  col->addWidget(new ElideLabel(subtitle, styled(TextStyle::bodySmall), colors().onSurfaceVariant, 1, this));
  if (!countLine_.isEmpty()) {
    auto* count = new ElideLabel(countLine_, styled(TextStyle::labelMedium, 600), colors().primary, 1, this);
    count->setObjectName(QStringLiteral("seriesCount"));
    col->addWidget(count);
  }
  row->addLayout(col, 1);
  auto* view = compactButton(QStringLiteral("View"), QStringLiteral("text"), {}, QStringLiteral("arrow_forward"), this);
  view->setObjectName(QStringLiteral("seriesView"));
  connect(view, &QPushButton::clicked, this, [this, action] { runSoon(this, action); });
  row->addWidget(view, 0, Qt::AlignVCenter);
}

// ---- course sheet ----------------------------------------------------------------------------

namespace {

// The sheet's column asks for room for its rows (up to a height) but can do with less: the
// sheet is never taller than its share of the window, and the rows then scroll. As a minimum
// height, the same figure pushed the last rows past the bottom of a 720-pixel window.
class SheetColumn : public QWidget {
 public:
  // Stores the height and calls updateGeometry so that the enclosing layout reads sizeHint again.
  void setWantedHeight(int h) {
    wanted_ = h;
    updateGeometry();
  }
  // Only the hint grows to the wanted height. The minimum size stays the layout's own, so the
  // sheet can shrink and the rows scroll.
  QSize sizeHint() const override {
    const QSize hint = QWidget::sizeHint();
    return {hint.width(), std::max(hint.height(), wanted_)};
  }

 private:
  int wanted_ = 0;
};

}  // namespace

// Builds a title above a scrolling list with one flat button per course, in the order given; a
// repeated name gives a repeated row.
QWidget* courseSheetContent(const std::optional<QString>& current, const QStringList& courses) {
  auto* content = new SheetColumn;
  content->setObjectName(QStringLiteral("courseSheet"));
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 8);
  col->setSpacing(4);
  auto* title = new QLabel(QStringLiteral("Choose your course"), content);
  QFont tf = styled(TextStyle::titleMedium, 700);
  title->setFont(tf);
  title->setContentsMargins(20, 4, 20, 8);
  col->addWidget(title);

  auto* scroll = new QScrollArea(content);
  // widgetResizable keeps the list as wide as the viewport, so long names elide within the row
  // instead of scrolling sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget(scroll);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(8, 0, 8, 0);
  rows->setSpacing(0);
  for (const QString& course : courses) {
    auto* row = new QPushButton(list);
    row->setObjectName(QStringLiteral("courseRow"));
    row->setAccessibleName(course);
    row->setProperty("course", course);
    row->setCursor(Qt::PointingHandCursor);
    row->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border-radius: 10px; padding: 0; min-height: 48px; }"
                                      "QPushButton:hover { background: %1; }")
                           .arg(colors().surfaceContainer.name()));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 6, 12, 6);
    line->setSpacing(14);
    // Names found in C::courses() get a school icon, and any other name gets a folder.
    const bool fixed = C::courses().contains(course);
    line->addWidget(new ui::IconView(fixed ? QStringLiteral("school") : QStringLiteral("folder"), 22,
                                     colors().onSurfaceVariant, row));
    // Centred on the row like the icons: left to grow, the label would take the row's whole
    // height and draw its one line at the top.
    auto* name = new ElideLabel(course, styled(TextStyle::bodyLarge), colors().onSurface, 1, row);
    name->setObjectName(QStringLiteral("courseName"));
    line->addWidget(name, 1, Qt::AlignVCenter);
    // The check appears only on a row exactly equal to the current course; with no current course,
    // no row is marked.
    if (current && *current == course) {
      auto* check = new ui::IconView(QStringLiteral("check_circle"), 22, colors().primary, row);
      check->setObjectName(QStringLiteral("currentCourseCheck"));
      line->addWidget(check);
    }
    // Child widgets ignore the mouse, so a click anywhere on the row reaches the button and emits
    // clicked. This must run after every child is added, because a child added later would still
    // catch clicks.
    for (QWidget* w : row->findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The row's course becomes the result of the enclosing modal, and showCourseSelectorSheet
    // receives it from showBottomSheet.
    QObject::connect(row, &QPushButton::clicked, row, [row, course] { ui::ModalRoute::closeEnclosing(row, course); });
    rows->addWidget(row);
  }
  // The stretch keeps the rows packed at the top when the list is shorter than the scroll area.
  rows->addStretch(1);
  scroll->setWidget(list);
  col->addWidget(scroll, 1);
  // 70 px plus 48 px per row, where 48 matches each row's minimum height, capped at 560. For
  // example, 5 courses want 310 px, 10 want 550, and 11 or more want 560.
  content->setWantedHeight(std::min(560, 70 + 48 * static_cast<int>(courses.size())));
  return content;
}

QCoro::Task<> showCourseSelectorSheet(QWidget* context, std::optional<QString> current, std::optional<QString> first,
                                      std::function<void(QString)> pick, QList<ExamModel> exams) {
  // Orders the courses from the exams, then delegates. The inner task is awaited, so this task
  // completes only once the sheet has closed. Parameters taken by value are copied into the
  // coroutine frame, so they outlive the caller's arguments.
  QCoro::Task<> sheet = showCourseSelectorSheet(context, std::move(current), orderedCourses(exams, first), std::move(pick));
  co_await std::move(sheet);
}

QCoro::Task<> showCourseSelectorSheet(QWidget* context, std::optional<QString> current, QStringList courses,
                                      std::function<void(QString)> pick) {
  ui::SheetOptions options;
  // The sheet takes at most 70 % of the window height; beyond that, SheetColumn's hint gives way
  // and the rows scroll.
  options.maxHeightFraction = 0.7;
  QWidget* content = courseSheetContent(current, courses);
  // An invalid QVariant means the sheet closed without a row being tapped. An empty pick is also
  // skipped.
  const QVariant picked = co_await ui::showBottomSheet(context, content, options);
  if (picked.isValid() && pick) pick(picked.toString());
}

// Opens the sheet without waiting for it to close; the content is a single empty-state message.
void showNotificationsSheet(QWidget* context) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("notificationsSheet"));
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 20);
  col->addWidget(new EmptyState(QStringLiteral("notifications_off"), QStringLiteral("You're all caught up"),
                                QStringLiteral("New test announcements will show up here.")));
  ui::openBottomSheet(context, content);
}

// ---- PerformanceOverview ---------------------------------------------------------------------

namespace {

class PerformanceCard : public QFrame {
 public:
  PerformanceCard(const QString& label, const QString& value, const QString& icon, CardTone tone, QWidget* parent)
      : QFrame(parent) {
    setProperty("card", true);
    setObjectName(QStringLiteral("performanceCard"));
    setAccessibleName(label + QStringLiteral(": ") + value);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(14, 12, 14, 12);
    col->setSpacing(4);
    // Only the success tone turns the icon green; the neutral tone uses the primary colour.
    const QColor iconColor = tone == CardTone::success ? AppColors::green : colors().primary;
    col->addWidget(new ui::IconView(ui::Icons::outlined(icon), 15, iconColor, this));
    col->addStretch(1);
    QFont vf(QString::fromLatin1(AppTheme::fontFamily));
    vf.setPixelSize(26);
    vf.setWeight(QFont::ExtraBold);
    // A value of "—" is drawn in the muted colour, and setValue applies the same rule when the
    // figure changes.
    auto* v = new FitLabel(value, vf, value == QStringLiteral("—") ? colors().onSurfaceVariant : colors().onSurface,
                           Qt::AlignLeft | Qt::AlignVCenter, this);
    v->setObjectName(QStringLiteral("performanceValue"));
    col->addWidget(v);
    col->addWidget(new ElideLabel(label, styled(TextStyle::labelMedium), colors().onSurfaceVariant, 1, this));
    value_ = v;
    label_ = label;
  }

  // Keeps the text, colour and accessible name in step; the label stays the one given at
  // construction.
  void setValue(const QString& value) {
    value_->setText(value);
    value_->setColor(value == QStringLiteral("—") ? colors().onSurfaceVariant : colors().onSurface);
    setAccessibleName(label_ + QStringLiteral(": ") + value);
  }

 private:
  FitLabel* value_;
  QString label_;
};

// The breakpoint shared by the grid and resizeEvent: a width of 600 px or more counts as wide.
bool overviewWide(int width) { return width >= 600; }

}  // namespace

PerformanceOverview::PerformanceOverview(const PerformanceStats& stats, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("performanceOverview"));
  // Tests given is zero-padded to two digits, so 3 shows as "03", 12 as "12" and 120 as "120".
  const QString given = QStringLiteral("%1").arg(stats.testsGiven, 2, 10, QLatin1Char('0'));
  values_ = {given, stats.averageScore, stats.accuracy, stats.solved};
  // The grid uses overviewWide to choose between its two settings.
  auto* grid = new AdaptiveGrid(overviewWide, {4, 1.25}, {2, 1.2}, 8, this);
  grid->setContentsMargins(16, 0, 16, 0);
  // Cards are created in the same order as values_, and setStats relies on that order.
  grid->addWidget(new PerformanceCard(QStringLiteral("Tests Given"), given, QStringLiteral("checklist"), CardTone::neutral, this));
  grid->addWidget(new PerformanceCard(QStringLiteral("Avg Score"), stats.averageScore, QStringLiteral("trending_up"),
                                      CardTone::neutral, this));
  grid->addWidget(new PerformanceCard(QStringLiteral("Accuracy"), stats.accuracy, QStringLiteral("gps_fixed"),
                                      CardTone::neutral, this));
  grid->addWidget(new PerformanceCard(QStringLiteral("Solved"), stats.solved, QStringLiteral("quiz"), CardTone::success, this));
  QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // heightForWidth tells the parent layout that the wanted height depends on the width given.
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
}

void PerformanceOverview::setStats(const PerformanceStats& stats) {
  const QString given = QStringLiteral("%1").arg(stats.testsGiven, 2, 10, QLatin1Char('0'));
  values_ = {given, stats.averageScore, stats.accuracy, stats.solved};
  // Only direct children are taken, matched to values_ by index. The loop stops at the shorter of
  // the two lists, so it never indexes past either.
  const auto cards = findChildren<PerformanceCard*>(QString(), Qt::FindDirectChildrenOnly);
  for (qsizetype i = 0; i < cards.size() && i < values_.size(); ++i) cards[i]->setValue(values_[i]);
}

// The widget's layout must be a ui::AspectGridLayout, because the cast is not checked.
int PerformanceOverview::columns() const { return static_cast<ui::AspectGridLayout*>(layout())->columns(); }

void PerformanceOverview::resizeEvent(QResizeEvent* e) {
  // A move across 600 changes the number of rows, so the height wanted changes too.
  const bool crossed = overviewWide(e->size().width()) != overviewWide(e->oldSize().width());
  QWidget::resizeEvent(e);
  // updateGeometry is called only on a crossing, so ordinary resizes on one side of 600 px do not
  // make the parent lay out again.
  if (crossed) updateGeometry();
}

}  // namespace zel::app
