/*
 * Builds the student area: four tab views in a QStackedWidget, with a bottom bar in compact widths
 * and a navigation rail, plain or extended, in wider ones. The selected tab lives in
 * studentTabProvider: a click writes it through _select, the shell also listens to it, and
 * showIndex brings the stack and whichever navigation exists into line. relayout picks the layout
 * from the window's width class; a change that keeps the rail only resizes it, while crossing
 * between bar and rail builds the frame and all tab views afresh. Test hooks can replace the
 * profile view or all four views, and a profile factory's view is made only when that tab is first
 * shown.
 */
#include "app/screens/student/student_shell.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <utility>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/student/results_tab.h"
#include "app/screens/student/student_home.h"
#include "app/screens/student/tests_tab.h"
#include "app/services/auth_service.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/sign_out.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/task.h"
#include "platform/ui/icons.h"
#include "platform/ui/responsive.h"

namespace zel::app {
namespace {

// Every color drawn here comes from the light theme's scheme.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

struct TabSpec {
  const char* label;
  const char* icon;
  const char* selectedIcon;
};
// Outline when not selected, filled when selected (SVG pairs: the icon font has no outlines).
constexpr std::array<TabSpec, 4> kTabs{{{"Home", "bi/house", "bi/house-fill"},
                                        {"Tests", "bi/clipboard2-check", "bi/clipboard2-check-fill"},
                                        {"Results", "bi/bar-chart", "bi/bar-chart-fill"},
                                        {"Profile", "bi/person", "bi/person-fill"}}};

// Function-static, so it exists on first use; empty means the profile tab gets the placeholder.
StudentShell::TabFactory& profileFactory() {
  static StudentShell::TabFactory f;
  return f;
}

// When set, relayout takes each of the four views from it by index; a null view becomes the
// profile placeholder.
StudentShell::TabViewsFactory& viewsFactory() {
  static StudentShell::TabViewsFactory f;
  return f;
}

// The auth service is read from the app container when the sign-out runs, not when the button is
// made.
QCoro::Task<> signOutNow() {
  std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
  co_await auth->signOut();
}

// Until the profile tab exists, its place still offers sign-out: the shell has no other way
// out, and a student on a shared machine must be able to leave their account.
QWidget* profilePlaceholder() {
  auto* signOut = new QPushButton(QStringLiteral("Sign out"));
  signOut->setObjectName(QStringLiteral("signOut"));
  signOut->setProperty("variant", QStringLiteral("outlined"));
  signOut->setIcon(ui::Icons::icon(QStringLiteral("logout"), colors().primary, 18));
  signOut->setCursor(Qt::PointingHandCursor);
  // The button is the connection's context, so the handler goes with it; the click hands the
  // button and signOutNow to confirmAndSignOut and spawns that task under the name "sign out".
  QObject::connect(signOut, &QPushButton::clicked, signOut,
                   [signOut] { spawn(confirmAndSignOut(signOut, &signOutNow), "sign out"); });
  auto* w = new EmptyState(QStringLiteral("person_outline"), QStringLiteral("Profile is on its way"),
                           QStringLiteral("Your profile and account settings will appear here in a coming update."),
                           {}, signOut);
  w->setObjectName(QStringLiteral("profilePlaceholder"));
  return w;
}

}  // namespace

// ---- NavDestination --------------------------------------------------------------------------

NavDestination::NavDestination(const QString& label, const QString& icon, const QString& selectedIcon, Style style,
                               QWidget* parent)
    : QAbstractButton(parent), icon_(icon), selectedIcon_(selectedIcon), style_(style) {
  // The button paints its own label, so the accessible name is set from the same text.
  setText(label);
  setAccessibleName(label);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  // Bar items expand to share the row evenly; rail items keep their preferred width.
  setSizePolicy(style == Style::bar ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// sizeHint depends on the style, so the geometry is refreshed as well as the painting.
void NavDestination::setStyle(Style style) {
  style_ = style;
  updateGeometry();
  update();
}

QSize NavDestination::sizeHint() const {
  switch (style_) {
    case Style::bar:
      return {72, 64};
    case Style::rail:
      return {80, 64};
    case Style::extended:
      return {190, 56};
  }
  // Reached only for a Style value outside the three cases.
  return {80, 64};
}

void NavDestination::enterEvent(QEnterEvent* e) {
  // paintEvent reads hover_ to tint the pill of an unselected item.
  hover_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void NavDestination::leaveEvent(QEvent* e) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void NavDestination::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = isChecked();
  const QColor fg = on ? colors().onPrimaryContainer : colors().onSurfaceVariant;
  QColor pill = on ? colors().primaryContainer : colors().onSurface;
  // An unselected pill is onSurface at 6% opacity under the pointer and fully transparent
  // otherwise; a selected one is an opaque primaryContainer.
  if (!on) pill.setAlphaF(hover_ ? 0.06 : 0.0);
  const QString icon = on ? selectedIcon_ : icon_;
  QFont label(QString::fromLatin1(AppTheme::fontFamily));
  label.setPixelSize(12);
  label.setWeight(on ? QFont::Bold : QFont::Medium);

  if (style_ == Style::extended) {
    // Extended items draw a capsule inset 12 px at the sides and 4 px top and bottom; at the
    // 190x56 hint that is a 166x48 rect with radius 24, the icon in a 24 px column 16 px in and
    // the label from 52 px in.
    const QRectF r(12, 4, width() - 24, height() - 8);
    p.setPen(Qt::NoPen);
    p.setBrush(pill);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    ui::Icons::paint(p, QRectF(r.left() + 16, r.top(), 24, r.height()), icon, fg, 24);
    label.setPixelSize(14);
    p.setFont(label);
    // The pill was filled without a pen; the label needs one or it is drawn invisibly.
    p.setPen(on ? colors().onSurface : colors().onSurfaceVariant);
    p.drawText(QRectF(r.left() + 52, r.top(), r.width() - 60, r.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    return;
  }
  // Rail and bar items centre a 56x30 pill 6 px from the top (at width 80 it starts at x 12) and
  // put the label in a 20 px band from y 38.
  const QRectF pillRect(width() / 2.0 - 28, 6, 56, 30);
  p.setPen(Qt::NoPen);
  p.setBrush(pill);
  p.drawRoundedRect(pillRect, 15, 15);
  ui::Icons::paint(p, pillRect, icon, fg, 24);
  p.setFont(label);
  p.setPen(on ? colors().onSurface : colors().onSurfaceVariant);
  p.drawText(QRectF(0, 38, width(), 20), Qt::AlignHCenter | Qt::AlignTop, text());
}

// ---- NavigationRail --------------------------------------------------------------------------

NavigationRail::NavigationRail(bool extended, std::function<void(int)> onSelect, QWidget* parent)
    : QWidget(parent), extended_(extended) {
  setObjectName(QStringLiteral("navRail"));
  setAttribute(Qt::WA_StyledBackground);
  // The rule is scoped to the rail's object name so child widgets keep their own styles;
  // WA_StyledBackground lets this plain QWidget paint that background.
  setStyleSheet(QStringLiteral("#navRail { background: %1; }").arg(colors().surface.name()));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 12, 0, 12);
  col->setSpacing(4);
  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("railLogo"));
  logo->setFixedSize(36, 36);
  const QImage image = AppTheme::logo();
  if (!image.isNull()) {
    // Scaled to 72 px and marked as 2x so it shows at 36 logical pixels and stays sharp on dense
    // screens; a null logo leaves an empty 36x36 label.
    QPixmap pm = QPixmap::fromImage(image.scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pm.setDevicePixelRatio(2.0);
    logo->setPixmap(pm);
  }
  col->addWidget(logo, 0, Qt::AlignHCenter);
  col->addSpacing(12);
  for (int i = 0; i < 4; ++i) {
    const TabSpec& t = kTabs[static_cast<size_t>(i)];
    auto* d = new NavDestination(QString::fromLatin1(t.label), QString::fromLatin1(t.icon),
                                 QString::fromLatin1(t.selectedIcon),
                                 extended ? NavDestination::Style::extended : NavDestination::Style::rail, this);
    // The rail and the bar name their items nav_0 to nav_3 alike, so lookups by name work in
    // either layout.
    d->setObjectName(QStringLiteral("nav_%1").arg(i));
    // The index passed on is the item's position in kTabs.
    connect(d, &QAbstractButton::clicked, this, [onSelect, i] { onSelect(i); });
    items_[static_cast<size_t>(i)] = d;
    col->addWidget(d);
  }
  col->addStretch(1);
  // Sets the fixed width; the item styles were already chosen in the loop.
  setExtended(extended);
}

void NavigationRail::setExtended(bool extended) {
  extended_ = extended;
  for (auto* d : items_) d->setStyle(extended ? NavDestination::Style::extended : NavDestination::Style::rail);
  setFixedWidth(extended ? 200 : 80);
}

void NavigationRail::setSelected(int index) {
  // Checks only the matching item; an index outside 0 to 3 leaves all unchecked.
  for (int i = 0; i < 4; ++i) items_[static_cast<size_t>(i)]->setChecked(i == index);
}

// ---- BottomNavBar ----------------------------------------------------------------------------

BottomNavBar::BottomNavBar(std::function<void(int)> onSelect, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("bottomBar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  row->setSpacing(0);
  for (int i = 0; i < 4; ++i) {
    const TabSpec& t = kTabs[static_cast<size_t>(i)];
    auto* d = new NavDestination(QString::fromLatin1(t.label), QString::fromLatin1(t.icon),
                                 QString::fromLatin1(t.selectedIcon), NavDestination::Style::bar, this);
    d->setObjectName(QStringLiteral("nav_%1").arg(i));
    connect(d, &QAbstractButton::clicked, this, [onSelect, i] { onSelect(i); });
    items_[static_cast<size_t>(i)] = d;
    row->addWidget(d);
  }
}

void BottomNavBar::setSelected(int index) {
  for (int i = 0; i < 4; ++i) items_[static_cast<size_t>(i)]->setChecked(i == index);
}

void BottomNavBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), colors().surface);
  QColor line = colors().outlineVariant;
  // A 1 px outlineVariant line along the top edge separates the bar from the content.
  p.fillRect(QRect(0, 0, width(), 1), line);
}

// ---- StudentShell ----------------------------------------------------------------------------

StudentShell::TabFactory StudentShell::setProfileTabFactory(TabFactory factory) {
  // Returns the previous factory so a caller can put it back.
  TabFactory previous = std::move(profileFactory());
  profileFactory() = std::move(factory);
  return previous;
}

StudentShell::TabViewsFactory StudentShell::setTabViewsFactory(TabViewsFactory factory) {
  TabViewsFactory previous = std::move(viewsFactory());
  viewsFactory() = std::move(factory);
  return previous;
}

StudentShell::StudentShell(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("studentShell"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  root_ = new Slot(this);
  l->addWidget(root_);
  auto& c = state::appContainer();
  // Clamped so a stored index outside the four tabs still selects one.
  selected_ = std::clamp(c.read(studentTabProvider), 0, 3);
  // Keeps the shell in step when anything else writes the tab provider.
  c.listen(studentTabProvider, this, [this](const int& index) { showIndex(index); });
  relayout(true);
}

int StudentShell::windowWidth() const {
  // The layout follows the top-level window's width rather than the shell's own.
  const QWidget* w = window();
  return w ? w->width() : width();
}

int StudentShell::_select(int index) {
  state::appContainer().setState(studentTabProvider, index);
  showIndex(index);
  return index;
}

void StudentShell::showIndex(int index) {
  selected_ = std::clamp(index, 0, 3);
  if (stack_ && selected_ == 3 && profileStandIn_ && stack_->widget(3) == profileStandIn_) {
    // Made inside the stack, so that its widgets are styled once, where they stay.
    stack_->insertWidget(3, profileFactory() ? profileFactory()(stack_) : profilePlaceholder());
    stack_->removeWidget(profileStandIn_);
    delete std::exchange(profileStandIn_, nullptr);
  }
  // Only one of rail_ and bar_ exists in a given layout; the other is null.
  if (stack_) stack_->setCurrentIndex(selected_);
  if (rail_) rail_->setSelected(selected_);
  if (bar_) bar_->setSelected(selected_);
}

QWidget* StudentShell::tabView(int index) const { return stack_ ? stack_->widget(index) : nullptr; }

QWidget* StudentShell::content() const { return stack_; }

void StudentShell::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  relayout(false);
}

void StudentShell::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Laid out again when shown, since the window may have a different width than at construction.
  relayout(false);
}

void StudentShell::relayout(bool force) {
  const ui::WidthClass wc = ui::widthClassFor(windowWidth());
  // Compact gives the bottom bar, medium the plain rail, anything wider the extended rail.
  const Layout next = wc == ui::WidthClass::compact ? Layout::bottomBar
                      : wc == ui::WidthClass::medium ? Layout::rail
                                                     : Layout::extendedRail;
  // The first call is forced, so the starting value of layout_ does not decide whether the frame
  // is built.
  const bool railBefore = layout_ != Layout::bottomBar;
  const bool railNow = next != Layout::bottomBar;
  if (!force && built_ && railBefore == railNow) {
    // Crossing 1024 only widens or narrows the rail; the tab views stay as they are.
    if (layout_ != next && rail_) rail_->setExtended(next == Layout::extendedRail);
    layout_ = next;
    return;
  }
  layout_ = next;
  built_ = true;

  // Crossing 600 builds the tab views afresh, as a new layout does. Built from the top down:
  // the frame goes into its place first and each tab view straight into the stack, so every
  // widget is styled once. Built bottom up, the finished tabs moved three times, and with the
  // app's style sheet each move worked out the style and size of every widget in them again.
  auto select = [this](int i) { _select(i); };
  // The new frame replaces the previous one in root_, and the tab views are built anew with it.
  auto* frame = new QWidget;
  root_->set(frame);
  stack_ = new QStackedWidget;
  stack_->setObjectName(QStringLiteral("studentTabs"));
  profileStandIn_ = nullptr;
  if (railNow) {
    // Nulled so showIndex skips the navigation this layout does not have.
    bar_ = nullptr;
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    rail_ = new NavigationRail(next == Layout::extendedRail, select, frame);
    row->addWidget(rail_);
    auto* divider = new QFrame(frame);
    divider->setProperty("divider", QStringLiteral("vertical"));
    divider->setFixedWidth(1);
    row->addWidget(divider);
    // With a rail the tabs are capped at kContentMaxWidth; in the bar layout the stack itself is
    // the content box.
    contentBox_ = new ui::MaxWidthBox(stack_, kContentMaxWidth, frame);
    row->addWidget(contentBox_, 1);
  } else {
    rail_ = nullptr;
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    contentBox_ = stack_;
    col->addWidget(stack_, 1);
    bar_ = new BottomNavBar(select, frame);
    col->addWidget(bar_);
  }
  if (viewsFactory()) {
    for (int i = 0; i < 4; ++i) {
      QWidget* view = viewsFactory()(i);
      stack_->addWidget(view ? view : profilePlaceholder());
    }
  } else {
    // Made inside the stack, so that their widgets are styled once, where they stay.
    stack_->addWidget(new StudentHome(stack_));
    stack_->addWidget(new StudentTestsScreen(stack_));
    stack_->addWidget(new StudentResultsScreen(stack_));
    if (profileFactory()) {
      profileStandIn_ = new QWidget;
      profileStandIn_->setObjectName(QStringLiteral("profileStandIn"));
      stack_->addWidget(profileStandIn_);
    } else {
      stack_->addWidget(profilePlaceholder());
    }
  }
  // Applies the kept selection to the new stack and navigation; if the profile tab is selected,
  // this makes its view now.
  showIndex(selected_);
}

}  // namespace zel::app
