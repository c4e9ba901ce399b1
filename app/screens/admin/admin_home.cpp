/*
 * Builds the admin dashboard page: counters, the exam status mix, fourteen days of revenue bars,
 * the items needing attention, recent activity and quick actions. A live page listens to seven
 * providers and stores each AsyncValue in in_. Every delivery asks scheduleRender for a redraw,
 * and one render per event-loop turn rebuilds the whole body. Only the counters decide whether the
 * body is the error page, the loading view or the dashboard; the other inputs fall back to empty
 * values. Exam titles for attempts come from the exam list, plus single document reads cached in
 * fetchedTitles_. A detached page shows fixed inputs and never listens, refreshes or fetches.
 */
#include "app/screens/admin/admin_home.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/rounding.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/screens/admin/admin_routes.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/services/admin_service.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/common/sign_out.h"
#include "app/widgets/common/stat_card.h"
#include "app/widgets/common/status_chip.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/flow_layout.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"
#include "platform/ui/refresh.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

// Colours always come from the light theme's scheme.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }
// Decodes as UTF-8, so literals holding "₹" or "—" come through intact; text that is plain ASCII
// elsewhere uses fromLatin1 instead.
QString s(const char* text) { return QString::fromUtf8(text); }

// A counter missing from the map reads as 0. For example, counts without "blocked" make the page
// behave as if no student were blocked.
int64_t countOf(const DashboardCounts& counts, const char* name) {
  const auto it = counts.find(QString::fromLatin1(name));
  return it == counts.end() ? 0 : it->second;
}

// Callers passing a literal fallback name T explicitly, as in valueOr<int64_t>(in_.orphans, 0).
// Otherwise T would be deduced as int64_t from the AsyncValue and as int from the 0, and the call
// would not compile.
template <typename T>
T valueOr(const state::AsyncValue<T>& v, T fallback) {
  // A failed or loading input counts as empty; a refresh keeps what was there.
  if (v.hasError() && !v.hasValue()) return fallback;
  // While loading with nothing delivered yet, valueOrNull is empty, so the fallback is returned.
  return v.valueOrNull().value_or(fallback);
}

// The English locale is fixed, so month names don't follow the system language; a date prints as
// "07 Mar".
QString fmt(const QDate& d) { return QLocale(QLocale::English).toString(d, QStringLiteral("dd MMM")); }

// The "card" property is what the stylesheet draws as a card. Callers static_cast the layout back
// to the QVBoxLayout made here.
QFrame* card(QWidget* parent = nullptr) {
  auto* f = new QFrame(parent);
  f->setProperty("card", true);
  auto* l = new QVBoxLayout(f);
  l->setContentsMargins(16, 14, 16, 14);
  l->setSpacing(10);
  return f;
}

QLabel* label(const QString& text, TextStyle style, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  AppTheme::style(l, style);
  return l;
}

QLabel* heading(const QString& text) {
  auto* l = label(text, TextStyle::titleMedium);
  QFont f = l->font();
  f.setWeight(QFont::Bold);
  l->setFont(f);
  return l;
}

// Callers pass nullptr; row() reparents the chevron into the row, which then owns it.
QWidget* chevron(QWidget* parent) {
  return new ui::IconView(QStringLiteral("chevron_right"), 20, colors().onSurfaceVariant, parent);
}

// A row of a card: icon, text, and a trailing widget (a chevron, a button); tapping runs the
// action when there is one.
QWidget* row(const QString& icon, const QColor& color, const QString& text, QWidget* trailing, Action action) {
  auto* r = new TapCard(action);
  // Clearing the card property and applying the named transparent, borderless style lets the row
  // sit flat inside its enclosing card.
  r->setProperty("card", false);
  r->setObjectName(QStringLiteral("dashboardRow"));
  r->setAccessibleName(text);
  r->setStyleSheet(QStringLiteral("QFrame#dashboardRow { background: transparent; border: none; }"));
  auto* h = new QHBoxLayout(r);
  h->setContentsMargins(4, 6, 4, 6);
  h->setSpacing(12);
  h->addWidget(new ui::IconView(ui::Icons::outlined(icon), 22, color, r));
  auto* t = label(text, TextStyle::bodyMedium, r);
  t->setObjectName(QStringLiteral("rowText"));
  t->setWordWrap(true);
  h->addWidget(t, 1);
  // The trailing widget is optional; reparenting it makes the row own it, so it is deleted with
  // the row.
  if (trailing) {
    trailing->setParent(r);
    h->addWidget(trailing);
  }
  return r;
}

// Fourteen bars in a 64-pixel band, bottom-aligned, today's in full blue; each tells its day
// and amount as a tooltip.
class RevenueBars : public QWidget {
 public:
  // Keeps a copy of the days and the date of the last bar. The widget never changes after
  // construction; each render builds a new one.
  RevenueBars(const RevenueDays& days, QDate today, QWidget* parent) : QWidget(parent), days_(days), today_(today) {
    setObjectName(QStringLiteral("revenueBars"));
    setFixedHeight(64);
    setMouseTracking(true);
  }
  // Height of each bar as a share of the band.
  static double share(int64_t amount, int64_t max) {
    // With no positive maximum, every bar gets the 4% floor. Otherwise, 250 of a 1000 maximum
    // gives 0.25, which is 16 of 64 pixels, and a 0 day is raised to 0.04 so it still shows a
    // sliver.
    if (max <= 0) return 0.04;
    return std::clamp(double(amount) / double(max), 0.04, 1.0);
  }
  // The last bar is today, and each bar before it is one day earlier. With 14 days, bar 10 is
  // today minus 3 and bar 0 is today minus 13.
  QString tip(int bar) const {
    const QDate d = today_.addDays(-(RevenueDays::kDays - 1 - bar));
    return fmt(d) + s(" · ₹") + QString::number(days_.bars[size_t(bar)]);
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(e);
      // Maps the pointer's x to a bar by integer division, and max(1, width) avoids dividing by
      // zero. For example, x 150 on a 280-pixel widget gives 150*14/280 = 7. The clamp keeps the
      // right edge on bar 13.
      const int bar = std::clamp(help->pos().x() * RevenueDays::kDays / std::max(1, width()), 0, RevenueDays::kDays - 1);
      QToolTip::showText(help->globalPos(), tip(bar), this);
      // Returning true marks the tooltip event handled, so the default tooltip handling doesn't
      // run after ours.
      return true;
    }
    return QWidget::event(e);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int64_t max = days_.max();
    // Each day gets an equal slot. The gap is a quarter of the slot but at most 6 pixels, split
    // evenly on both sides so each bar is centred.
    const double slot = double(width()) / RevenueDays::kDays;
    const double gapW = std::min(6.0, slot * 0.25);
    for (int i = 0; i < RevenueDays::kDays; ++i) {
      // Heights scale with the current widget height, and each bar is drawn up from the bottom
      // edge.
      const double h = share(days_.bars[size_t(i)], max) * height();
      QColor c = AppColors::blue;
      // Every bar except the last (today) is drawn at 35% opacity.
      if (i != RevenueDays::kDays - 1) c.setAlphaF(0.35);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawRoundedRect(QRectF(i * slot + gapW / 2, height() - h, slot - gapW, h), 3, 3);
    }
  }

 private:
  RevenueDays days_;
  QDate today_;
};

}  // namespace

// ---- pure parts ---------------------------------------------------------------------------

QString AdminHome::inr(int64_t amount) {
  // Picks the unit by size. 12,345,678 is divided by a million and gets "M"; 250,000 becomes 2.5
  // with "L"; 45,000 becomes 45 with "k" and no decimal; 2,500 becomes 2.5 with "k"; 999 prints as
  // ₹999.
  const QString r = s("₹");
  if (amount >= 10000000) return r + toFixed(double(amount) / 1000000.0, 1) + QStringLiteral("M");
  if (amount >= 100000) return r + toFixed(double(amount) / 100000.0, 1) + QStringLiteral("L");
  if (amount >= 10000) return r + toFixed(double(amount) / 1000.0, 0) + QStringLiteral("k");
  if (amount >= 1000) return r + toFixed(double(amount) / 1000.0, 1) + QStringLiteral("k");
  return r + QString::number(amount);
}

// The result stays between 0 and students. For example, 120 students with 7 blocked gives 113, and
// more blocked than students gives 0, never a negative count.
int64_t AdminHome::activeStudents(int64_t students, int64_t blocked) {
  return std::clamp<int64_t>(students - blocked, 0, std::max<int64_t>(0, students));
}

QString AdminHome::studentsCaption(int64_t students, int64_t blocked) {
  // With no blocked student the caption reads "All 120 active"; with 7 blocked it reads "113 of
  // 120 active".
  if (blocked < 1) return QStringLiteral("All ") + QString::number(students) + QStringLiteral(" active");
  return QString::number(activeStudents(students, blocked)) + QStringLiteral(" of ") + QString::number(students) +
         QStringLiteral(" active");
}

// Turns users, orders and attempts into one list of entries, each with a time, icon, colour, title
// and subtitle. The list is sorted newest first and cut to ten.
std::vector<AdminHome::Activity> AdminHome::activities(const QList<UserModel>& users, const QList<OrderModel>& orders,
                                                       const QList<AttemptModel>& attempts,
                                                       const std::map<QString, QString>& titles) {
  std::vector<Activity> all;
  for (const UserModel& u : users)
    all.push_back({u.createdAt, QStringLiteral("person_add"), AppColors::blue, u.name + QStringLiteral(" registered"), u.email});
  for (const OrderModel& o : orders) {
    // A grant counts as a grant only once verified; until then it reads like any payment. The gift
    // icon, however, shows for every grant order. Any status other than verified or rejected is
    // treated as waiting, drawn amber and titled "UTR submitted".
    const bool verified = o.status == QLatin1String(OrderStatus::verified);
    const bool rejected = o.status == QLatin1String(OrderStatus::rejected);
    const bool grant = verified && o.isGrant();
    Activity a;
    a.time = o.createdAt;
    a.icon = o.isGrant() ? QStringLiteral("card_giftcard") : QStringLiteral("payments");
    a.color = verified ? AppColors::green : rejected ? AppColors::red : AppColors::amber;
    a.title = (grant       ? QStringLiteral("Access granted · ")
               : verified ? QStringLiteral("Payment verified · ")
               : rejected ? QStringLiteral("Payment rejected · ")
                          : QStringLiteral("UTR submitted · ")) +
              o.examTitle;
    a.subtitle = o.studentName + QStringLiteral(" · ") + rupees(o.amountInr);
    all.push_back(a);
  }
  for (const AttemptModel& t : attempts) {
    const bool running = t.status == QLatin1String(AttemptStatus::inProgress);
    // If the exam's title is unknown, the title line shows the exam id instead.
    const auto title = titles.find(t.examId);
    Activity a;
    a.time = t.startedAt;
    a.icon = running ? QStringLiteral("timer") : QStringLiteral("task_alt");
    a.color = running ? AppColors::amber : AppColors::blue;
    a.title = t.studentName + QLatin1Char(' ') + (running ? QStringLiteral("started") : QStringLiteral("submitted")) +
              QLatin1Char(' ') + (title != titles.end() ? title->second : t.examId);
    // A running attempt shows its start time. Any other status counts as submitted and shows
    // score/total, with "-" for a missing score or total.
    a.subtitle = running ? fmtDateTime(t.startedAt)
                         : QStringLiteral("Score ") + (t.score ? toFixed(*t.score, 1) : QStringLiteral("-")) +
                               QLatin1Char('/') + (t.totalMarks ? toFixed(*t.totalMarks, 0) : QStringLiteral("-")) +
                               QStringLiteral(" · ") + fmtDateTime(t.submittedAt);
    all.push_back(a);
  }
  // Newest first; an entry without a time is older than any dated one.
  std::stable_sort(all.begin(), all.end(), [](const Activity& a, const Activity& b) {
    if (a.time && b.time) return *a.time > *b.time;
    // Without both times, a goes first only when a is dated and b is not.
    return a.time.has_value() && !b.time.has_value();
  });
  if (all.size() > 10) all.resize(10);
  return all;
}

// Builds the texts in a fixed order: pending payments, blocked students, running attempts,
// orphans. attentionSection tests the same conditions in the same order, so it can pair each row
// with the next text.
QStringList AdminHome::attentionTexts(const DashboardCounts& counts, int64_t orphans) {
  QStringList out;
  const auto add = [&out](int64_t n, const char* phrase) {
    if (n > 0) out << QString::number(n) + QString::fromUtf8(phrase);
  };
  add(countOf(counts, "pendingOrders"), " payment(s) waiting for verification");
  add(countOf(counts, "blocked"), " blocked student(s)");
  add(countOf(counts, "inProgress"), " exam attempt(s) running right now");
  add(orphans, " orphaned submission(s) belong to exams that were already deleted.");
  // When nothing is positive, the list holds only this line, which attentionSection shows through
  // front().
  if (out.isEmpty()) out << s("All clear — nothing needs attention.");
  return out;
}

// ---- the view -----------------------------------------------------------------------------

AdminHome::AdminHome(QWidget* parent) : AdminHome(true, parent) {}

// Builds a page that is not live: no listeners, no pull to refresh and no title reads. It renders
// once with the inputs given and has no parent, so the caller owns it.
AdminHome* AdminHome::detached(Inputs inputs) {
  auto* home = new AdminHome(false, nullptr);
  home->in_ = std::move(inputs);
  home->render();
  return home;
}

AdminHome::AdminHome(bool live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("AdminHome"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  body_ = new Slot(this);
  col->addWidget(body_, 1);
  // The constructor's first render therefore shows the loading view. A live page overwrites this
  // in watchProviders; detached() overwrites in_ and renders again.
  in_.counts = state::AsyncValue<DashboardCounts>::loading();
  if (live_) {
    // The QPointer guards against the page being deleted before the refresh callback runs.
    // refresh() doesn't wait for new data, so the pull finishes at once.
    new ui::RefreshController(this, [self = QPointer<AdminHome>(this)]() -> QCoro::Task<> {
      if (self) self->refresh();
      co_return;
    });
    watchProviders();
  }
  render();
}

// Each listener stores its value and asks for one coalesced redraw. Attempts and exams also look
// up missing titles, because either can change which titles are missing. The current values are
// then read directly, so the first render doesn't wait for a delivery.
void AdminHome::watchProviders() {
  auto& c = state::appContainer();
  const auto redraw = [this] { scheduleRender(); };
  c.listen(dashboardCountsProvider, this, [this, redraw](const auto& v) { in_.counts = v; redraw(); });
  c.listen(orphanSubmissionsProvider, this, [this, redraw](const auto& v) { in_.orphans = v; redraw(); });
  c.listen(dashboardOrdersProvider, this, [this, redraw](const auto& v) { in_.orders = v; redraw(); });
  c.listen(recentUsersProvider, this, [this, redraw](const auto& v) { in_.users = v; redraw(); });
  c.listen(recentAttemptsProvider, this, [this, redraw](const auto& v) {
    in_.attempts = v;
    lookUpMissingTitles();
    redraw();
  });
  c.listen(allExamsProvider, this, [this, redraw](const auto& v) {
    in_.exams = v;
    lookUpMissingTitles();
    redraw();
  });
  c.listen(dashboardRevenueProvider, this, [this, redraw](const auto& v) { in_.revenue = v; redraw(); });
  in_.counts = c.read(dashboardCountsProvider);
  in_.orphans = c.read(orphanSubmissionsProvider);
  in_.orders = c.read(dashboardOrdersProvider);
  in_.users = c.read(recentUsersProvider);
  in_.attempts = c.read(recentAttemptsProvider);
  in_.exams = c.read(allExamsProvider);
  in_.revenue = c.read(dashboardRevenueProvider);
  lookUpMissingTitles();
}

void AdminHome::refresh() {
  if (!live_) return;
  auto& c = state::appContainer();
  // The pull ends at once: the figures arrive as the providers deliver. The exams stay.
  c.invalidate(dashboardCountsProvider);
  c.invalidate(orphanSubmissionsProvider);
  c.invalidate(dashboardOrdersProvider);
  c.invalidate(recentUsersProvider);
  c.invalidate(recentAttemptsProvider);
  c.invalidate(dashboardRevenueProvider);
}

// Starts from the titles fetched one by one, then overlays the exam list. For the same id, the
// list's title wins.
std::map<QString, QString> AdminHome::examTitles() const {
  std::map<QString, QString> titles = fetchedTitles_;
  for (const ExamModel& e : valueOr(in_.exams, QList<ExamModel>())) titles[e.id] = e.title;
  return titles;
}

void AdminHome::lookUpMissingTitles() {
  // Waits until the exam list has arrived; before that, every attempt's exam would look missing
  // and be read from the store.
  if (!live_ || !in_.exams.hasValue()) return;
  const std::map<QString, QString> titles = examTitles();
  // The exam list holds the newest exams only; an attempt at an older one reads its exam.
  for (const AttemptModel& t : valueOr(in_.attempts, QList<AttemptModel>())) {
    // Skips empty ids, known titles and ids already asked. Each exam id is asked at most once per
    // page, even when its read fails.
    if (t.examId.isEmpty() || titles.count(t.examId) || titleAsked_[t.examId]) continue;
    titleAsked_[t.examId] = true;
    spawn(fetchTitle(t.examId), "AdminHome title");
  }
}

// The page may be deleted while the read is awaited, so the QPointer is checked before anything is
// stored. Only a string title is accepted.
QCoro::Task<> AdminHome::fetchTitle(QString examId) {
  QPointer<AdminHome> self(this);
  std::optional<QString> title;
  try {
    const cloud::DocumentSnapshot snap = co_await cloud::Firestore().collection(QStringLiteral("exams")).doc(examId).get();
    if (snap.exists() && snap["title"].isString()) title = snap["title"].toString();
  } catch (...) {
    // The row keeps the exam id, as for a deleted exam.
  }
  // A missing document, a non-string title or a failed read leaves the title unset, and nothing is
  // redrawn.
  if (!self || !title) co_return;
  self->fetchedTitles_[examId] = *title;
  self->scheduleRender();
}

// Re-renders only when the width crosses 640 pixels: 600 to 700 re-renders, 700 to 900 does not. A
// lastWidth_ of 0 marks the first resize, which never re-renders.
void AdminHome::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Crossing the 640-pixel line changes the grid's shape.
  const bool wide = width() > 640;
  if (lastWidth_ != 0 && wide != (lastWidth_ > 640)) render();
  lastWidth_ = width();
}

void AdminHome::scheduleRender() {
  // Several providers often deliver in one turn of the event loop: one redraw serves them all.
  if (renderPending_) return;
  renderPending_ = true;
  // Because the page is the timer's context, the queued render is dropped if the page is destroyed
  // first.
  QTimer::singleShot(0, this, [this] {
    renderPending_ = false;
    render();
  });
}

// renderPending_ is cleared here as well, so after a direct render the next delivery can schedule
// a redraw again.
void AdminHome::render() {
  renderPending_ = false;
  // The scroll position is taken before the body is replaced. It is restored only when the new
  // body is again the dashboard.
  const int scrolled = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
  if (in_.counts.hasError()) {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(appBar(false));
    auto* error = new EmptyState(QStringLiteral("wifi_off"), s("Couldn't load the dashboard"),
                                 s("Check your internet connection and try again."), [this] {
                                   if (live_) state::appContainer().invalidate(dashboardCountsProvider);
                                 });
    error->setObjectName(QStringLiteral("dashboardError"));
    col->addWidget(error, 1);
    // scroll_ is cleared so a later render doesn't read its position from a page that is no longer
    // shown.
    scroll_ = nullptr;
    body_->set(page);
  } else if (!in_.counts.hasValue()) {
    scroll_ = nullptr;
    body_->set(new LoadingView());
  } else {
    // dashboard() sets scroll_ to the new scroll area, so the saved position is applied to it.
    body_->set(dashboard(*in_.counts.valueOrNull()));
    if (scroll_) scroll_->verticalScrollBar()->setValue(scrolled);
  }
  emit redrawn();
}

// The error page asks for a bare bar (actions false), with no logo or buttons.
QWidget* AdminHome::appBar(bool actions) {
  // The page bar every page has: the page's own colour, no border.
  auto* bar = new PageBar(s("Admin Panel"));
  bar->setObjectName(QStringLiteral("adminAppBar"));
  if (actions) bar->setLeading(new RoundedLogo(34, 10, bar));
  if (actions) {
    const auto button = [bar](const char* icon, const char* tip) {
      auto* b = new QToolButton(bar);
      b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), colors().onSurface, 22));
      b->setIconSize({22, 22});
      b->setFixedSize(40, 40);
      b->setToolTip(QString::fromLatin1(tip));
      b->setAccessibleName(QString::fromLatin1(tip));
      b->setCursor(Qt::PointingHandCursor);
      return b;
    };
    auto* settings = button("settings", "Settings");
    settings->setObjectName(QStringLiteral("settingsButton"));
    connect(settings, &QToolButton::clicked, this, [this] { openSettings(this); });
    auto* signOut = button("logout", "Sign out");
    signOut->setObjectName(QStringLiteral("signOutButton"));
    // Sign-out runs as a detached task. The service is read inside the action, only when the
    // confirmation lets it run.
    connect(signOut, &QToolButton::clicked, this, [this] {
      spawn(confirmAndSignOut(this,
                              []() -> QCoro::Task<> {
                                std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
                                co_await auth->signOut();
                              }),
            "sign out");
    });
    bar->setTrailing(settings);
    bar->setTrailing(signOut);
  }
  return bar;
}

// Sections are stacked in page order inside one scroll area, and the scroll area is boxed to at
// most 1200 pixels wide.
QWidget* AdminHome::dashboard(const DashboardCounts& counts) {
  auto* page = new QWidget;
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(appBar(true));

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("dashboardScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(16, 16, 16, 24);
  col->setSpacing(16);
  col->addWidget(statGrid(counts));
  col->addWidget(examMix(counts));
  col->addWidget(revenueSection(countOf(counts, "revenueTotal")));
  col->addWidget(attentionSection(counts, valueOr<int64_t>(in_.orphans, 0)));
  col->addWidget(activitySection());
  col->addWidget(heading(s("Quick actions")));
  col->addWidget(quickActions());
  col->addStretch(1);
  scroll->setWidget(content);
  scroll_ = scroll;
  outer->addWidget(new ui::MaxWidthBox(scroll, 1200), 1);
  return page;
}

QWidget* AdminHome::statGrid(const DashboardCounts& counts) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("statGrid"));
  // Three columns above 640 pixels, two below. The cards keep a desktop proportion: at the
  // square-ish shapes of a phone they stood two-thirds empty on a desktop window.
  auto* grid = new AdaptiveGrid([this](int) { return width() > 640; }, {3, 2.2}, {2, 1.6}, 12, box);
  const int64_t students = countOf(counts, "students");
  const int64_t blocked = countOf(counts, "blocked");
  const int64_t inProgress = countOf(counts, "inProgress");
  const int64_t pending = countOf(counts, "pendingOrders");
  const auto n = [](int64_t v) { return QString::number(v); };
  // The students card splits into active (green) and blocked (amber). For example, 120 students
  // with 7 blocked gives segments of 113 and 7.
  std::vector<StatSegment> split{{int(activeStudents(students, blocked)), AppColors::green},
                                 {int(std::max<int64_t>(0, blocked)), AppColors::amber}};
  const auto add = [grid](StatCard* c, const char* name) {
    c->setObjectName(QString::fromLatin1(name));
    grid->addWidget(c);
  };
  add(new StatCard(s("Students"), n(students), QStringLiteral("groups"), std::nullopt, [this] { openStudents(this); },
                   studentsCaption(students, blocked), split),
      "statStudents");
  add(new StatCard(s("Exams"), n(countOf(counts, "exams")), QStringLiteral("assignment"), std::nullopt,
                   [this] { openExamList(this); }),
      "statExams");
  // The in-progress and pending cards turn amber only when their count is above zero; verified is
  // always green.
  add(new StatCard(s("In progress"), n(inProgress), QStringLiteral("timer"),
                   inProgress > 0 ? std::optional<QColor>(AppColors::amber) : std::nullopt, [this] { openResults(this); }),
      "statInProgress");
  add(new StatCard(s("Submissions"), n(countOf(counts, "submissions")), QStringLiteral("task_alt"), std::nullopt,
                   [this] { openResults(this); }),
      "statSubmissions");
  add(new StatCard(s("Pending payments"), n(pending), QStringLiteral("hourglass_top"),
                   pending > 0 ? std::optional<QColor>(AppColors::amber) : std::nullopt, [this] { openPayments(this); }),
      "statPending");
  add(new StatCard(s("Verified payments"), n(countOf(counts, "verifiedOrders")), QStringLiteral("verified"),
                   AppColors::green, [this] { openPayments(this); }),
      "statVerified");
  return box;
}

QWidget* AdminHome::examMix(const DashboardCounts& counts) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("examMix"));
  auto* flow = new ui::FlowLayout(box, 8, 8);
  flow->setContentsMargins(0, 0, 0, 0);
  // Pairs each status word with its counter key. The count labels get the names mix_draft,
  // mix_published and mix_closed.
  for (const auto& [word, key] : std::vector<std::pair<const char*, const char*>>{
           {"draft", "examsDraft"}, {"published", "examsPublished"}, {"closed", "examsClosed"}}) {
    auto* item = new QWidget(box);
    auto* h = new QHBoxLayout(item);
    h->setContentsMargins(0, 0, 8, 0);
    h->setSpacing(6);
    h->addWidget(new StatusChip(QString::fromLatin1(word), item));
    auto* count = label(QString::number(countOf(counts, key)), TextStyle::bodySmall, item);
    count->setObjectName(QStringLiteral("mix_") + QString::fromLatin1(word));
    h->addWidget(count);
    flow->addWidget(item);
  }
  return box;
}

QWidget* AdminHome::revenueSection(int64_t total) {
  // Until revenue arrives, or if it fails with nothing kept, an empty RevenueDays is drawn, so
  // every bar shows at the 4% floor.
  const RevenueDays days = valueOr(in_.revenue, RevenueDays{});
  // The bars, their tooltips and the first-day label all count back from this local date.
  const QDate today = ui::Clock::now().toLocalTime().date();
  QFrame* c = card();
  c->setObjectName(QStringLiteral("revenueCard"));
  auto* col = static_cast<QVBoxLayout*>(c->layout());
  auto* head = new QHBoxLayout;
  head->addWidget(heading(s("Revenue")), 1);
  auto* totalLabel = label(s("Total ") + inr(total), TextStyle::titleMedium, c);
  totalLabel->setObjectName(QStringLiteral("revenueTotal"));
  QFont tf = totalLabel->font();
  tf.setWeight(QFont::ExtraBold);
  totalLabel->setFont(tf);
  head->addWidget(totalLabel);
  col->addLayout(head);
  col->addWidget(new RevenueBars(days, today, c));
  auto* foot = new QHBoxLayout;
  // The left label is the first bar's date, today minus 13 days when there are 14 days.
  auto* first = label(fmt(today.addDays(-(RevenueDays::kDays - 1))), TextStyle::bodySmall, c);
  first->setProperty("tone", QStringLiteral("muted"));
  foot->addWidget(first);
  foot->addStretch(1);
  auto* todayLabel = label(s("Today ") + inr(days.today), TextStyle::bodySmall, c);
  todayLabel->setObjectName(QStringLiteral("revenueToday"));
  QFont bf = todayLabel->font();
  bf.setWeight(QFont::Bold);
  todayLabel->setFont(bf);
  todayLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppColors::blue.name()));
  foot->addWidget(todayLabel);
  foot->addStretch(1);
  auto* last = label(s("Today"), TextStyle::bodySmall, c);
  last->setProperty("tone", QStringLiteral("muted"));
  foot->addWidget(last);
  col->addLayout(foot);
  // A thin progress line shows under the bars while the revenue is loading.
  if (in_.revenue.isLoading()) {
    auto* progress = new ui::LinearProgress(c);
    progress->setObjectName(QStringLiteral("revenueLoading"));
    progress->setFixedHeight(2);
    col->addWidget(progress);
  }
  return c;
}

QWidget* AdminHome::attentionSection(const DashboardCounts& counts, int64_t orphans) {
  QFrame* c = card();
  c->setObjectName(QStringLiteral("attentionCard"));
  auto* col = static_cast<QVBoxLayout*>(c->layout());
  col->setSpacing(2);
  col->addWidget(heading(s("Requires attention")));
  // The if-chain below follows the same order and conditions as attentionTexts, so each next()
  // call takes the text for that row.
  const QStringList texts = attentionTexts(counts, orphans);
  int i = 0;
  // i counts the rows added so far. It stays 0 when no condition holds.
  const auto next = [&] { return texts.value(i++); };
  if (countOf(counts, "pendingOrders") > 0)
    col->addWidget(row(QStringLiteral("payments"), AppColors::amber, next(), chevron(nullptr), [this] { openPayments(this); }));
  if (countOf(counts, "blocked") > 0)
    col->addWidget(row(QStringLiteral("block"), AppColors::amber, next(), chevron(nullptr), [this] { openStudents(this); }));
  if (countOf(counts, "inProgress") > 0)
    col->addWidget(row(QStringLiteral("timer"), AppColors::blue, next(), chevron(nullptr), [this] { openResults(this); }));
  if (orphans > 0) {
    auto* cleanUp = new QPushButton(s("Clean up"));
    cleanUp->setObjectName(QStringLiteral("cleanUpButton"));
    cleanUp->setProperty("variant", QStringLiteral("text"));
    connect(cleanUp, &QPushButton::clicked, this, [this] { spawn(purgeOrphans(), "purgeOrphans"); });
    // This row has no tap action of its own; only its Clean up button starts the purge.
    col->addWidget(row(QStringLiteral("delete_sweep"), colors().error, next(), cleanUp, {}));
  }
  // When no row was added, texts holds just the all-clear line, shown with a green check.
  if (i == 0) col->addWidget(row(QStringLiteral("check_circle"), AppColors::green, texts.front(), nullptr, {}));
  return c;
}

QWidget* AdminHome::activitySection() {
  QFrame* c = card();
  c->setObjectName(QStringLiteral("activityCard"));
  auto* col = static_cast<QVBoxLayout*>(c->layout());
  col->setSpacing(4);
  col->addWidget(heading(s("Recent activity")));
  // Inputs that are loading or failed with nothing kept count as empty lists, so the section can
  // fall back to "No activity yet."
  const auto list = activities(valueOr(in_.users, QList<UserModel>()), valueOr(in_.orders, QList<OrderModel>()),
                               valueOr(in_.attempts, QList<AttemptModel>()), examTitles());
  if (list.empty()) {
    auto* none = label(s("No activity yet."), TextStyle::bodyMedium, c);
    none->setProperty("tone", QStringLiteral("muted"));
    col->addWidget(none);
    return c;
  }
  const QFont titleFont = AppTheme::light().font(TextStyle::bodyMedium);
  const QFont subFont = AppTheme::light().font(TextStyle::bodySmall);
  for (const Activity& a : list) {
    auto* r = new QWidget(c);
    r->setObjectName(QStringLiteral("activityRow"));
    r->setAccessibleName(a.title);
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(0, 6, 0, 6);
    h->setSpacing(12);
    auto* icon = new QLabel(r);
    icon->setFixedSize(36, 36);
    QColor tint = a.color;
    tint.setAlphaF(0.12);
    icon->setStyleSheet(QStringLiteral("background: %1; border-radius: 18px;").arg(tint.name(QColor::HexArgb)));
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(ui::Icons::pixmap(ui::Icons::outlined(a.icon), 20, a.color, devicePixelRatioF()));
    h->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ElideLabel(a.title, titleFont, colors().onSurface, 1, r));
    texts->addWidget(new ElideLabel(a.subtitle, subFont, colors().onSurfaceVariant, 1, r));
    h->addLayout(texts, 1);
    // An undated entry shows an empty time label. A dated one shows local time, such as "07 Mar,
    // 09:15 AM".
    const QString when = a.time ? QLocale(QLocale::English).toString(a.time->toQDateTime().toLocalTime(),
                                                                     QStringLiteral("dd MMM, hh:mm AP"))
                                : QString();
    auto* time = label(when, TextStyle::bodySmall, r);
    time->setProperty("tone", QStringLiteral("muted"));
    h->addWidget(time);
    col->addWidget(r);
  }
  return c;
}

QWidget* AdminHome::quickActions() {
  QFrame* c = card();
  c->setObjectName(QStringLiteral("quickActions"));
  auto* col = static_cast<QVBoxLayout*>(c->layout());
  col->setSpacing(0);
  const auto action = [this, col](const char* icon, const char* text, Action open) {
    col->addWidget(row(QString::fromLatin1(icon), colors().primary, s(text), chevron(nullptr), std::move(open)));
  };
  // Both the grant action and the Students action open the students screen.
  action("add_circle_outline", "Create a new exam", [this] { openExamEditor(this); });
  action("card_giftcard", "Grant exam access to a student", [this] { openStudents(this); });
  action("groups", "Students", [this] { openStudents(this); });
  action("contacts", "User directory (onboarding & sources)", [this] { openUserDirectory(this); });
  action("payments", "UPI payments", [this] { openPayments(this); });
  action("insights", "Results & export", [this] { openResults(this); });
  return c;
}

// ---- orphan clean-up ----------------------------------------------------------------------

QCoro::Task<> AdminHome::purgeOrphans() {
  // Guards every use of the page after an await, since the dialog and the purge can outlive it.
  QPointer<AdminHome> self(this);
  ui::AlertSpec spec;
  spec.icon = QStringLiteral("delete_sweep");
  spec.iconColor = colors().error;
  spec.title = s("Remove orphaned submissions?");
  spec.text = s("These attempts belong to exams that were already deleted, so no result screen can reach them. "
                "Removing them clears the dashboard count. This cannot be undone.");
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Remove"), true, ui::DialogAction::Style::danger}};
  ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
  route->setObjectName(QStringLiteral("purgeOrphansDialog"));
  const QVariant answer = co_await route->result();
  // Only the Remove action answers true. Cancel, or closing the dialog without an answer, returns
  // without removing anything.
  if (!(answer.isValid() && answer.toBool())) co_return;
  int64_t removed = 0;
  QString failure;
  try {
    std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
    removed = co_await admin->purgeOrphanSubmissions();
  } catch (...) {
    // The error text is captured here and shown after the catch, where a toast may be raised.
    failure = errorText(std::current_exception());
  }
  if (!failure.isEmpty()) {
    // The failure toast shows only if the page is still on screen; the counters are left as they
    // were.
    if (ui::stillShown(self)) AppToast::show(self, s("Cleanup failed: ") + failure, ToastType::error);
    co_return;
  }
  // The counts refresh whether or not the dashboard is still there to show them.
  auto& c = state::appContainer();
  c.invalidate(dashboardCountsProvider);
  c.invalidate(orphanSubmissionsProvider);
  // The success toast reports the number the service returned as removed.
  if (ui::stillShown(self))
    AppToast::show(self, QString::number(removed) + s(" orphaned submission(s) removed."), ToastType::success);
}

}  // namespace zel::app
