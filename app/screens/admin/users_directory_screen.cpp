/*
 * Builds the admin user directory: a search field and a row of checkable source chips above an
 * AdminListBody whose rows come from a LivePagedRows over the users collection ordered by
 * createdAt. Changing the search text or the source stores the new value and calls restartWalk,
 * which hands the rows a new query and a filter holding copies of both. The rows call render
 * whenever their contents change. When watching, the all-users provider feeds setUsers, which
 * passes any held list to the rows and renders. render chooses between the error, loading, empty
 * and card views, adding a paged notice while more rows may come.
 */
#include "app/screens/admin/users_directory_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/providers/providers.h"
#include "app/screens/admin/admin_list_body.h"
#include "app/screens/admin/students_screen.h"
#include "app/screens/admin/student_detail_sheet.h"
#include "app/widgets/admin/account_widgets.h"
#include "app/widgets/admin/cap_banner.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

// Turns a UTF-8 literal into a QString; several labels here hold non-ASCII characters such as the
// ellipsis and the middle dot.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// One chip's filter. An absent key filters nothing, an empty string keeps profiles with no source,
// and any other key must equal the profile's heardAbout.
struct Source {
  std::optional<QString> key;
  const char* label;
};
// chips_ is filled in this order, and sourceChip and setSource match chip i to kSources[i] by
// index, so the two must stay aligned. Only the first entry has no key.
const Source kSources[] = {
    {std::nullopt, "All sources"}, {QStringLiteral("instagram"), "Instagram"}, {QStringLiteral("youtube"), "YouTube"},
    {QStringLiteral("google"), "Google"}, {QStringLiteral("friend"), "A friend"}, {QStringLiteral("other"), "Other"},
    {QString(), "Not set"},
};

}  // namespace

UsersDirectoryScreen::UsersDirectoryScreen(QWidget* parent) : UsersDirectoryScreen(Options{}, parent) {}

// The column is built top to bottom: title, search, chips, list body. The loader and rows need
// body_'s footer, so they come after body_, and restartWalk needs rows_ to exist. With watch off
// nothing subscribes, so rows get a live list only through an explicit setUsers call.
UsersDirectoryScreen::UsersDirectoryScreen(Options options, QWidget* parent) : QWidget(parent), watch_(options.watch) {
  QVBoxLayout* col = adminListColumn(this, s("usersDirectory"), s("User directory"));
  searchController_ = new SearchController(this);
  col->addSpacing(12);
  // The field lines up with the cards under it (the same column, at most 900 wide).
  col->addWidget(new ui::MaxWidthBox(new DashboardSearch(s("Search name, email or roll no…"),
                                                         [this](const QString& t) { setSearch(t); }, searchController_),
                                     900));
  // The chips sit in a fixed-height scroller that scrolls only sideways, so a narrow window
  // scrolls the row instead of wrapping or squeezing it.
  auto* chipScroll = new QScrollArea;
  chipScroll->setObjectName(s("sourceChips"));
  chipScroll->setFrameShape(QFrame::NoFrame);
  chipScroll->setFixedHeight(48);
  chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  chipScroll->setWidgetResizable(true);
  auto* chipRow = new QWidget;
  auto* chips = new QHBoxLayout(chipRow);
  chips->setContentsMargins(16, 6, 16, 2);
  chips->setSpacing(8);
  for (const Source& src : kSources) {
    auto* chip = new QPushButton(s(src.label));
    chip->setObjectName(s("sourceChip"));
    chip->setProperty("variant", s("chip"));
    chip->setCheckable(true);
    // Only the key-less "All sources" chip starts checked, matching source_'s initial nullopt.
    chip->setChecked(!src.key);
    chip->setCursor(Qt::PointingHandCursor);
    // The click handler captures the key by value.
    const std::optional<QString> key = src.key;
    connect(chip, &QPushButton::clicked, this, [this, key] { setSource(key); });
    chips->addWidget(chip);
    chips_.append(chip);
  }
  // The trailing stretch keeps the chips packed to the left.
  chips->addStretch(1);
  chipScroll->setWidget(chipRow);
  col->addSpacing(4);
  // In the search field's column: at the window's edge the chips stood apart from the field and
  // the cards on a wide window.
  col->addWidget(new ui::MaxWidthBox(chipScroll, 900));
  col->addSpacing(4);
  body_ = new AdminListBody;
  col->addWidget(body_, 1);
  loader_ = new PagedLoader(body_->footer(), this);
  loader_->setEndText([](int) { return s("That is every account."); });
  // The rows call render through this callback whenever they change.
  rows_ = std::make_unique<LivePagedRows<UserModel>>(loader_, body_->footer(), AdminService::kUserListLimit,
                                                     [this] { render(); });
  restartWalk();
  if (watch_) state::appContainer().listen(allUsersProvider, this, [this](const auto& st) { setUsers(st); }, true);
}

UsersDirectoryScreen::~UsersDirectoryScreen() = default;

// Depends on chips_ and kSources sharing order and length; gives nullptr for a key no chip has.
// nullopt finds only "All sources", while an empty string finds "Not set".
QPushButton* UsersDirectoryScreen::sourceChip(const std::optional<QString>& key) const {
  for (int i = 0; i < chips_.size(); ++i) {
    if (kSources[i].key == key) return chips_[i];
  }
  return nullptr;
}

// With no key everyone passes. Otherwise a missing heardAbout counts as an empty string, so the
// empty "Not set" key matches profiles with no source or an empty one.
bool UsersDirectoryScreen::fromSource(const UserModel& user, const std::optional<QString>& key) {
  return !key || user.heardAbout.value_or(QString()) == *key;
}

// The roll part appears only when the roll number is non-empty. Example: roll "12", heardAbout
// "other", other text "a poster" gives "Roll 12 · Via " plus heardAboutLabel's text plus " (a
// poster)". Without a roll number the line starts with "Via".
QString UsersDirectoryScreen::cardLine(const UserModel& u) {
  const QString roll = u.rollNo.value_or(QString());
  QString line = (roll.isEmpty() ? QString() : s("Roll ") + roll + s(" · ")) + s("Via ") + heardAboutLabel(u.heardAbout);
  // The free text is added only for the "other" source, and only when present and non-empty.
  if (u.heardAbout == s("other") && u.heardAboutOther && !u.heardAboutOther->isEmpty())
    line += s(" (") + *u.heardAboutOther + s(")");
  return line;
}

// Keeps the whole async state for render. The rows receive a list only when one is held, so a
// loading or error update does not touch them.
void UsersDirectoryScreen::setUsers(state::AsyncValue<QList<UserModel>> users) {
  users_ = std::move(users);
  if (const auto& list = users_.valueOrNull()) rows_->setLive(*list);
  render();
}

// The text is written back to the controller only when it differs, so the field's own callback
// does not set again what was just typed.
void UsersDirectoryScreen::setSearch(const QString& text) {
  if (searchController_->text() != text) searchController_->setText(text);
  search_ = text;
  restartWalk();
}

// Checks exactly the chip for this key and unchecks the others. This overrides the toggle a click
// applies to a checkable button, so clicking the checked chip leaves it checked.
void UsersDirectoryScreen::setSource(const std::optional<QString>& key) {
  source_ = key;
  for (int i = 0; i < chips_.size(); ++i) chips_[i]->setChecked(kSources[i].key == key);
  restartWalk();
}

// Copies of search and source go into the filter, so later edits cannot change the filter of a
// walk already handed over. Each call gives rows_ a fresh query.
void UsersDirectoryScreen::restartWalk() {
  const QString search = search_;
  const std::optional<QString> source = source_;
  const cloud::Query query = cloud::Firestore::instance().collection(s("users")).orderBy(s("createdAt"), true);
  rows_->setWalk(query, [search, source](const UserModel& u) {
    return fromSource(u, source) && StudentsScreen::matches(u, search);
  });
}

void UsersDirectoryScreen::render() {
  // Without a list there is an error view, whose retry invalidates allUsersProvider, or else the
  // loading view.
  if (!users_.hasValue()) {
    if (users_.hasError()) {
      body_->showError(s("Couldn't load users"), s("Check your internet connection and try again."),
                       [] { state::appContainer().invalidate(allUsersProvider); });
    } else {
      body_->showLoading();
    }
    return;
  }
  const QList<UserModel> shown = rows_->rows();
  // A search of only spaces counts as unfiltered when choosing the empty message.
  const bool filtered = !search_.trimmed().isEmpty() || source_.has_value();
  // More may come only while the rows are walking and the loader is not at its end. Until then an
  // empty result shows the row view with its notice instead of the empty state.
  const bool moreToCome = rows_->walking() && !loader_->atEnd();
  if (shown.isEmpty() && !moreToCome) {
    if (filtered) {
      body_->showEmpty(s("person_search"), s("No users matched."), s("Try a different keyword or source filter."));
    } else {
      body_->showEmpty(s("people"), s("No users yet."), std::nullopt);
    }
    return;
  }
  QList<QWidget*> cards;
  for (const auto& u : shown) cards.append(_userCard(u));
  std::optional<QString> notice;
  if (moreToCome) notice = CapBanner::pagedText(static_cast<int>(shown.size()), -1, s("accounts"));
  body_->showRows(cards, notice);
}

QWidget* UsersDirectoryScreen::_userCard(const UserModel& u) {
  // The card captures the user by value, so it opens the sheet for the profile it was built from
  // even after the list changes.
  auto* card = new TapCard([this, u] { spawn(StudentDetailSheet::show(this, u), "directory: sheet"); });
  card->setObjectName(s("userCard"));
  card->setProperty("uid", u.id);
  auto* line = rowText(cardLine(u), TextStyle::bodySmall, true);
  line->setObjectName(s("sourceLine"));
  QHBoxLayout* row = accountRow(card, u.name, u.email, line, 14);
  row->addWidget(_trailing(u), 0, Qt::AlignVCenter);
  return card;
}

QWidget* UsersDirectoryScreen::_trailing(const UserModel& u) {
  auto* box = new QWidget;
  box->setObjectName(s("statePills"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  // Admins always get ADMIN with a grey dash, whatever their active or onboarding flags. Everyone
  // else gets Active or Blocked, then Onboarded or Pending.
  StatePill* first = u.isAdmin()    ? new StatePill(s("ADMIN"), AppColors::blue)
                     : u.isActive ? new StatePill(s("Active"), AppColors::green)
                                  : new StatePill(s("Blocked"), AppColors::red);
  StatePill* second = u.isAdmin()               ? new StatePill(s("—"), AppColors::grey)
                      : u.onboardingCompleted ? new StatePill(s("Onboarded"), AppColors::green)
                                              : new StatePill(s("Pending"), AppColors::amber);
  col->addWidget(first, 0, Qt::AlignRight);
  col->addWidget(second, 0, Qt::AlignRight);
  return box;
}

}  // namespace zel::app
