/*
 * Builds the administrator's student list: two tabs over users split by isActive, a search field,
 * and rows that open the detail sheet or block, unblock or delete a profile. The provider lists
 * for each tab arrive through setBlocked and setActive and are handed to LivePagedRows as its live
 * rows, while restartWalk gives it the store query and filter for older or searched profiles;
 * every change ends in render(). Tab labels first count the loaded lists, then take the store's
 * counts from countInStore, kept only when their generation is still the newest. Each action
 * awaits a confirmation dialog, calls the admin service, then refreshes that user's row and shows
 * a toast.
 */
#include "app/screens/admin/students_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/providers/providers.h"
#include "app/screens/admin/admin_list_body.h"
#include "app/screens/admin/order_actions.h"
#include "app/screens/admin/student_detail_sheet.h"
#include "app/widgets/admin/account_widgets.h"
#include "app/widgets/admin/cap_banner.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/errors.h"
#include "platform/state/provider_container.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

// Every literal goes through UTF-8 decoding, so the ellipsis, dashes and bullets in the texts keep
// their characters.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

StudentsScreen::StudentsScreen(QWidget* parent) : StudentsScreen(Options{}, parent) {}

StudentsScreen::StudentsScreen(Options options, QWidget* parent) : QWidget(parent), watch_(options.watch) {
  QVBoxLayout* col = adminListColumn(this, s("studentsScreen"), s("Students"));
  // Index 0 is Blocked and index 1 is Active; the labels start at zero and renderTabs rewrites
  // them once a list or count arrives.
  tabs_ = addAdminListTabs(col, s("studentTabs"), {s("Blocked (0)"), s("Active (0)")});
  searchController_ = new SearchController(this);
  col->addSpacing(8);
  // The field lines up with the cards under it (the same column, at most 900 wide).
  col->addWidget(new ui::MaxWidthBox(new DashboardSearch(s("Search name, email or roll no…"),
                                                         [this](const QString& t) { setSearch(t); }, searchController_),
                                     900));
  col->addSpacing(8);
  body_ = new AdminListBody;
  col->addWidget(body_, 1);
  loader_ = new PagedLoader(body_->footer(), this);
  loader_->setEndText([](int) { return s("That is every student."); });
  // The rows take the store's user-list page size and call render() whenever their content
  // changes.
  rows_ = std::make_unique<LivePagedRows<UserModel>>(loader_, body_->footer(), AdminService::kUserListLimit,
                                                     [this] { render(); });
  // A tab switch hands the rows the new tab's live list, but only when it has loaded, then
  // restarts the walk so the isActive filter follows the tab.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int) {
    if (const auto& list = current().valueOrNull()) rows_->setLive(*list);
    restartWalk();
  });
  // The walk starts before any provider state exists; with watch off, the lists come only from
  // setBlocked and setActive.
  restartWalk();
  if (watch_) {
    auto& c = state::appContainer();
    c.listen(pendingUsersProvider, this, [this](const auto& st) { setBlocked(st); }, true);
    c.listen(activeUsersProvider, this, [this](const auto& st) { setActive(st); }, true);
  }
}

StudentsScreen::~StudentsScreen() = default;

// Keeps the input order; used only for the fallback tab counts.
QList<UserModel> StudentsScreen::_onlyStudents(const QList<UserModel>& users) {
  QList<UserModel> out;
  for (const auto& u : users) {
    if (!u.isAdmin()) out.append(u);
  }
  return out;
}

// Example: a search of "  RAM " becomes "ram" and matches the name "Ramesh"; a blank search
// matches everyone, and a missing roll number compares as an empty string.
bool StudentsScreen::matches(const UserModel& user, const QString& search) {
  const QString q = search.trimmed().toLower();
  if (q.isEmpty()) return true;
  return user.name.toLower().contains(q) || user.email.toLower().contains(q) ||
         user.rollNo.value_or(QString()).toLower().contains(q);
}

QString StudentsScreen::blockText(const UserModel& user) {
  // Example: "Asha Rao" gives "Asha"; a one-word name is used whole.
  const QString first = user.name.section(QLatin1Char(' '), 0, 0);
  return first + s(" will be sent to the paused screen and cannot take exams until unblocked.");
}

// Any index other than 1, including -1 when no tab is current, counts as the Blocked tab.
bool StudentsScreen::blockedTab() const { return tabs_->currentIndex() != 1; }

const state::AsyncValue<QList<UserModel>>& StudentsScreen::current() const { return blockedTab() ? blocked_ : active_; }

// The rows change only while the Blocked tab is showing and the value has loaded, but the counts
// and the view refresh either way.
void StudentsScreen::setBlocked(state::AsyncValue<QList<UserModel>> users) {
  blocked_ = std::move(users);
  if (blockedTab()) {
    if (const auto& list = blocked_.valueOrNull()) rows_->setLive(*list);
  }
  refreshCounts();
  render();
}

void StudentsScreen::setActive(state::AsyncValue<QList<UserModel>> users) {
  active_ = std::move(users);
  if (!blockedTab()) {
    if (const auto& list = active_.valueOrNull()) rows_->setLive(*list);
  }
  refreshCounts();
  render();
}

// Once set, these store counts win over the list-derived ones in every later renderTabs.
void StudentsScreen::setCounts(int64_t blocked, int64_t active) {
  counts_ = std::make_pair(blocked, active);
  renderTabs();
}

// Sets the field only when its text differs, so a change that came from typing is not written back
// into it.
void StudentsScreen::setSearch(const QString& text) {
  if (searchController_->text() != text) searchController_->setText(text);
  search_ = text;
  restartWalk();
}

void StudentsScreen::setTab(int index) { tabs_->setCurrentIndex(index); }

// The search is copied into the filter, so a later search needs a fresh walk; the query picks
// users whose isActive is the opposite of the Blocked tab.
void StudentsScreen::restartWalk() {
  const bool blocked = blockedTab();
  const QString search = search_;
  const cloud::Query query = cloud::Firestore::instance()
                                 .collection(s("users"))
                                 .where(s("isActive"), Value(!blocked))
                                 .orderBy(s("createdAt"), true);
  // Administrators are never offered for blocking, whatever their state.
  rows_->setWalk(query, [search](const UserModel& u) { return !u.isAdmin() && matches(u, search); });
}

// Falls back to the loaded lists without administrators, and to 0 for a list that has not loaded.
void StudentsScreen::renderTabs() {
  int64_t blocked = 0;
  int64_t active = 0;
  if (counts_) {
    blocked = counts_->first;
    active = counts_->second;
  } else {
    if (const auto& l = blocked_.valueOrNull()) blocked = _onlyStudents(*l).size();
    if (const auto& l = active_.valueOrNull()) active = _onlyStudents(*l).size();
  }
  tabs_->setTabText(0, s("Blocked (") + QString::number(blocked) + s(")"));
  tabs_->setTabText(1, s("Active (") + QString::number(active) + s(")"));
}

// Each refresh bumps the generation, so a slower count started earlier is dropped at the check
// after its awaits.
void StudentsScreen::refreshCounts() {
  renderTabs();
  if (watch_) spawn(countInStore(++countGeneration_), "students: counts");
}

// For each state, students are all users with that isActive value minus the administrators among
// them. Example: 40 active users, 2 of them administrators, give "Active (38)". Any failed count
// leaves the labels as they were.
QCoro::Task<> StudentsScreen::countInStore(int generation) {
  QPointer<StudentsScreen> self(this);
  int64_t n[2] = {0, 0};
  try {
    const cloud::CollectionReference users = cloud::Firestore::instance().collection(s("users"));
    for (int i = 0; i < 2; ++i) {
      const Value active(i == 1);
      const cloud::Query all = users.where(s("isActive"), active);
      const cloud::Query admins = all.where(s("role"), Value(s("admin")));
      const int64_t total = co_await all.count();
      const int64_t adminCount = co_await admins.count();
      n[i] = total - adminCount;
    }
  } catch (...) {
    co_return;
  }
  // The screen may be gone after the awaits, and a newer count may already be running.
  if (!self || generation != self->countGeneration_) co_return;
  self->setCounts(n[0], n[1]);
}

// While the current tab has no value, shows either a retry that invalidates both providers or a
// loading state.
void StudentsScreen::render() {
  const auto& state = current();
  if (!state.hasValue()) {
    if (state.hasError()) {
      body_->showError(s("Couldn't load students"), s("Check your internet connection and try again."), [] {
        state::appContainer().invalidate(pendingUsersProvider);
        state::appContainer().invalidate(activeUsersProvider);
      });
    } else {
      body_->showLoading();
    }
    return;
  }
  const bool blocked = blockedTab();
  const QList<UserModel> shown = rows_->rows();
  const bool searching = !search_.trimmed().isEmpty();
  // More can come only while a walk is running and the loader has not reached its end.
  const bool moreToCome = rows_->walking() && !loader_->atEnd();
  // The empty message waits until nothing more can come, so a walk still paging in does not report
  // "no students" early.
  if (shown.isEmpty() && !moreToCome) {
    if (searching) {
      body_->showEmpty(s("person_search"), s("No students matched."), s("Try a different keyword."));
    } else {
      body_->showEmpty(s("people"), blocked ? s("No blocked students.") : s("No active students yet."), std::nullopt);
    }
    return;
  }
  QList<QWidget*> rows;
  for (const auto& u : shown) rows.append(row(u, blocked));
  std::optional<QString> notice;
  if (moreToCome) {
    // The total is -1 while searching or before the store counts arrive, because no count of the
    // matching rows is known.
    notice = CapBanner::pagedText(static_cast<int>(shown.size()),
                                  searching || !counts_ ? -1 : (blocked ? counts_->first : counts_->second),
                                  s("students"));
  }
  body_->showRows(rows, notice);
}

QWidget* StudentsScreen::row(const UserModel& u, bool blocked) {
  // The card captures the profile by value, so the sheet opens with the profile as it was when
  // this row was built.
  auto* card = new TapCard([this, u] { spawn(StudentDetailSheet::show(this, u), "students: sheet"); });
  card->setObjectName(s("studentRow"));
  card->setProperty("uid", u.id);
  const QString roll = u.rollNo.value_or(QString());
  QLabel* joined =
      rowText((roll.isEmpty() ? QString() : s("Roll ") + roll + s(" · ")) + s("joined ") + fmtDate(u.createdAt),
              TextStyle::bodySmall, true);
  QHBoxLayout* row = accountRow(card, u.name, u.email, joined, 8);
  if (blocked) {
    auto* unblock = rowIconButton(s("check_circle"), AppColors::green, s("Unblock"), s("unblock"));
    connect(unblock, &QToolButton::clicked, this, [this, u] { spawn(_setActive(u, true), "students: unblock"); });
    row->addWidget(unblock);
  } else {
    auto* block = rowIconButton(s("block"), AppColors::amber, s("Block"), s("block"));
    connect(block, &QToolButton::clicked, this, [this, u] { spawn(_setActive(u, false), "students: block"); });
    row->addWidget(block);
  }
  auto* del = rowIconButton(s("delete_outline"), AppColors::red, s("Delete profile"), s("deleteProfile"));
  connect(del, &QToolButton::clicked, this, [this, u] { spawn(_deleteUser(u), "students: delete"); });
  row->addWidget(del);
  return card;
}

// Blocking uses the amber dialog with blockText; unblocking uses the green one.
QCoro::Task<> StudentsScreen::_setActive(UserModel user, bool active) {
  QPointer<StudentsScreen> self(this);
  QCoro::Task<bool> asking =
      active ? confirmAction(this, s("check_circle"), AppColors::green, s("Unblock ") + user.name + s("?"),
                             s("They will regain full exam access."), s("Unblock"), AppColors::green)
             : confirmAction(this, s("block"), AppColors::amber, s("Block ") + user.name + s("?"), blockText(user),
                             s("Block"), AppColors::amber);
  const bool yes = co_await std::move(asking);
  // The screen may have closed while the dialog was open.
  if (!yes || !self) co_return;
  std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
  bool ok = true;
  try {
    co_await admin->setActive(user.id, active);
  } catch (...) {
    ok = false;
  }
  // Nothing is shown if the screen is no longer on screen when the service call ends.
  if (!ui::stillShown(self)) co_return;
  if (!ok) {
    AppToast::show(self, s("Action failed — please try again."), ToastType::error);
    co_return;
  }
  // The row refreshes before the toast, so the student leaves this tab's list as the message
  // appears.
  self->rows_->refresh(s("users"), user.id);
  if (active) {
    AppToast::show(self, user.name + s(" unblocked."), ToastType::success);
  } else {
    AppToast::show(self, user.name + s(" blocked."), ToastType::info);
  }
}

// Only the profile document is deleted through the service, as the dialog text tells the
// administrator.
QCoro::Task<> StudentsScreen::_deleteUser(UserModel user) {
  QPointer<StudentsScreen> self(this);
  const QString body = s("Remove ") + user.name + s(" (") + user.email + s(") from the app?\n\n") +
                       s("• Their exam history/results stay in the database.\n") +
                       s("• They can register again with the same account and get a fresh profile — unless they were "
                         "blocked.\n") +
                       s("• This cannot be undone.");
  QCoro::Task<bool> asking = confirmAction(this, s("person_remove"), AppColors::red, s("Delete profile?"), body,
                                           s("Delete profile"), AppColors::red);
  const bool yes = co_await std::move(asking);
  if (!yes || !self) co_return;
  std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
  bool ok = true;
  try {
    co_await admin->deleteUserDoc(user.id);
  } catch (...) {
    ok = false;
  }
  if (!ui::stillShown(self)) co_return;
  if (!ok) {
    AppToast::show(self, s("Delete failed — please try again."), ToastType::error);
    co_return;
  }
  // Refreshing by id lets the rows drop the deleted profile without reloading the whole list.
  self->rows_->refresh(s("users"), user.id);
  AppToast::show(self, user.name + s(" deleted."), ToastType::info);
}

}  // namespace zel::app
