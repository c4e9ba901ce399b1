/*
 * Builds the student's profile tab: until the profile provider holds a user, it shows a loading or
 * error page; once one arrives, it shows a scrolling list of grouped tiles. That list is built
 * once and then kept, while its header, onboarding and sessions slots are refilled as new values
 * come in. In live mode the constructor reads the installed version and listens to the profile and
 * sessions providers; otherwise it renders once and waits for values pushed through setProfile,
 * setSessions and setVersion. Password change, account deletion, update checks and site links run
 * as spawned coroutines that hold a QPointer and test ui::stillShown after each await before
 * touching the widget. The flags passwordBusy_ and checking_ stop a second run from starting and
 * disable the tiles that conflict with a running one.
 */
#include "app/screens/student/profile_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/app_update_info.h"
#include "app/models/value_readers.h"
#include "app/providers/providers.h"
#include "app/screens/auth/auth_rules.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/screens/student/licences_page.h"
#include "app/screens/student/student_style.h"
#include "app/services/google_desktop_sign_in.h"
#include "app/services/update_service.h"
#include "app/services/url_opener.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/common/sign_out.h"
#include "app/widgets/common/status_chip.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/clipboard.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/network_image.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

namespace {

// Every visible string and object name goes through here so that literals holding non-ASCII
// characters, such as the middle dots and dashes below, decode as UTF-8.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Colours come from the light theme's scheme in every case, not from a theme chosen at run time.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

// Looks up the auth service in the app container when it runs, not when the tab is built; it is
// handed to confirmAndSignOut as the step to take once the student confirms.
QCoro::Task<> signOutNow() {
  std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
  co_await auth->signOut();
}

// A pill with a word, as the tiles' notices are drawn: smaller and bolder than a status chip,
// spaced out, on the colour at 12 % opacity.
class Pill : public QWidget {
 public:
  // The fixed size policy keeps the pill at its text width plus padding inside a stretching row,
  // and the translucent background lets the tile show past its rounded ends.
  Pill(const QString& text, const QColor& color) : text_(text), color_(color) {
    setObjectName(s("pill"));
    setAccessibleName(text_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
  }
  QString text() const { return text_; }
  // sizeHint and paintEvent both use this font, so the measured size and the drawn word agree.
  static QFont font() {
    QFont f(QString::fromLatin1(AppTheme::fontFamily));
    f.setPixelSize(10);
    f.setWeight(QFont::ExtraBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    return f;
  }
  // Width is the text advance plus 8 px on each side, and height is the line height plus 3 px
  // above and below. For example, a word 50 px wide in a 13 px-high font gives 66 by 19.
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text_) + 2 * kPadX, fm.height() + 2 * kPadY};
  }
  // The minimum equals the hint, so a crowded row cannot squeeze the word.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = color_;
    // Only the fill is tinted; the text takes the full colour through readableOnTint.
    fill.setAlphaF(0.12);
    p.setBrush(fill);
    const QRectF r = rect();
    // A radius of half the height turns both ends into semicircles.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setFont(font());
    p.setPen(readableOnTint(color_));
    // The letter spacing trails the last letter too: centre the word without it.
    p.drawText(rect().adjusted(0, 0, 1, 0), Qt::AlignCenter, text_);
  }

 private:
  static constexpr int kPadX = 8;
  static constexpr int kPadY = 3;
  QString text_;
  QColor color_;
};

// The avatar: the photo in a circle, else the name's first letter on a pale primary circle; a
// photo that cannot be loaded leaves the plain circle.
class ProfileAvatar : public QWidget {
 public:
  // The avatar is a fixed 60 by 60 circle; the photo child, when there is one, covers it exactly
  // with radius 30.
  ProfileAvatar(const QString& name, const std::optional<QString>& photoUrl, QWidget* parent = nullptr)
      : QWidget(parent) {
    setObjectName(s("avatar"));
    setFixedSize(60, 60);
    const QString trimmed = name.trimmed();
    // A blank name gives "?"; otherwise the first character is uppercased, so " asha" gives "A".
    letter_ = trimmed.isEmpty() ? s("?") : trimmed.left(1).toUpper();
    // Only a non-blank URL creates the image child; without one the widget paints the letter
    // alone.
    if (photoUrl && !photoUrl->trimmed().isEmpty()) {
      photo_ = new ui::NetworkImage(this);
      photo_->setGeometry(0, 0, 60, 60);
      photo_->setRadius(30);
      // The image becomes visible only in the loaded state, so while loading or after a failure
      // the tinted circle underneath shows; update() repaints that backdrop.
      connect(photo_, &ui::NetworkImage::stateChanged, this, [this](ui::NetworkImage::State st) {
        photo_->setVisible(st == ui::NetworkImage::State::loaded);
        update();
      });
      // Hidden before setUrl, so nothing appears until the state change reports loaded.
      photo_->hide();
      photo_->setUrl(QUrl(photoUrl->trimmed()));
    }
  }
  // Gives an empty letter whenever a photo child exists, in step with paintEvent, which then draws
  // no letter.
  QString letter() const { return photo_ ? QString() : letter_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = colors().primary;
    tint.setAlphaF(0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(rect());
    if (photo_) return;  // loading, shown or failed: never the letter over a photo
    QFont f = AppTheme::light().font(TextStyle::titleLarge);
    f.setPixelSize(22);
    f.setWeight(QFont::Bold);
    p.setFont(f);
    p.setPen(colors().primary);
    p.drawText(rect(), Qt::AlignCenter, letter_);
  }

 private:
  QString letter_;
  ui::NetworkImage* photo_ = nullptr;
};

// Section heading over each group: a muted small label made bold and tracked, with 12 px above to
// set it off from the card before it.
QLabel* kicker(const QString& text) {
  auto* l = styledLabel(text, TextStyle::labelSmall, true);
  l->setObjectName(s("kicker"));
  QFont f = l->font();
  f.setWeight(QFont::Bold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
  l->setFont(f);
  l->setContentsMargins(4, 12, 0, 2);
  return l;
}

// A row of a group: leading icon, title over subtitle, an optional trailing widget; reacts to a
// click while it has an action and is enabled.
class Tile : public TapCard {
 public:
  // The action goes to TapCard, which handles clicks; an empty Action leaves the tile inert. An
  // invalid titleColor keeps the title's styled colour.
  Tile(const QString& name, QWidget* leading, const QString& title, const QString& subtitle, QWidget* trailing,
       Action action, QColor titleColor = QColor())
      : TapCard(std::move(action)) {
    setObjectName(name);
    setProperty("tile", true);
    // Tiles sit inside their group's card: no frame of their own.
    setStyleSheet(s("#") + name + s(" { border: none; background: transparent; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(14);
    // A null leading or trailing widget is just left out, and the texts take its room.
    if (leading) row->addWidget(leading, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = styledLabel(title, TextStyle::titleSmall);
    title_->setObjectName(s("title"));
    if (titleColor.isValid()) title_->setStyleSheet(s("color: %1;").arg(titleColor.name()));
    texts->addWidget(title_);
    // An empty subtitle adds no second label, so the title stands alone.
    if (!subtitle.isEmpty()) {
      auto* sub = styledLabel(subtitle, TextStyle::bodySmall, true);
      sub->setObjectName(s("subtitle"));
      sub->setWordWrap(true);
      texts->addWidget(sub);
    }
    // Stretch 1 gives the texts all spare width, which pushes the trailing widget to the right
    // edge.
    row->addLayout(texts, 1);
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
  }
  QLabel* titleLabel() const { return title_; }

 private:
  QLabel* title_;
};

// Leading icons default to 22 px in the primary colour unless a valid colour is given.
ui::IconView* icon(const QString& name, QColor color = QColor()) {
  return new ui::IconView(name, 22, color.isValid() ? color : colors().primary);
}

// A tile that opens to show `body` under it.
QWidget* expandTile(const QString& name, const QString& iconName, const QString& title, const QString& subtitle,
                    QWidget* body) {
  // The box stacks the header tile over the body with no spacing or margins, so the body reads as
  // part of the same card row.
  auto* box = new QWidget;
  box->setObjectName(name);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* chevron = new ui::IconView(s("expand_more"), 22, colors().onSurfaceVariant);
  // The header is made with an empty action and given one right after, once the chevron it toggles
  // exists.
  auto* header = new Tile(name + s("Header"), icon(iconName), title, subtitle, chevron, {});
  // Each click reads the body's current visibility and flips it, and the chevron follows:
  // expand_less while open, expand_more while shut. The lambda holds raw pointers to body and
  // chevron, which live inside the same box as the header.
  header->setAction([body, chevron] {
    const bool open = !body->isVisible();
    body->setVisible(open);
    chevron->setIcon(open ? s("expand_less") : s("expand_more"));
  });
  col->addWidget(header);
  // Hidden before it joins the layout, so the page opens with only the header showing.
  body->setVisible(false);
  col->addWidget(body);
  return box;
}

// Stacks the kicker over one card and puts the tiles in that card with zero spacing, so they read
// as rows of a single surface.
QWidget* group(const QString& title, std::initializer_list<QWidget*> tiles) {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  col->addWidget(kicker(title));
  QFrame* card = formCard(2);
  card->layout()->setSpacing(0);
  for (QWidget* t : tiles) card->layout()->addWidget(t);
  col->addWidget(card);
  return w;
}

// Empty parts are dropped before joining, so no separator is doubled or left trailing. For
// example, {"Pune", "", "India"} with ", " gives "Pune, India"; all-empty parts give an empty
// string.
QString joinNonEmpty(const QStringList& parts, const QString& separator) {
  QStringList kept;
  for (const QString& p : parts)
    if (!p.isEmpty()) kept << p;
  return kept.join(separator);
}

// A missing key and a non-string value both give an empty string, so callers treat either as
// absent.
QString textOf(const Value::Map& m, const char* key) {
  const auto it = m.find(s(key));
  if (it == m.end() || !it->second.isString()) return {};
  return it->second.toString();
}

}  // namespace

// ---- the tab ------------------------------------------------------------------------------

ProfileScreen::ProfileScreen(QWidget* parent) : ProfileScreen(Options{}, parent) {}

// live_ picks the data source. Live mode reads the installed version and subscribes to both
// providers with this as the context object; otherwise one render shows the no-user state until
// the setters supply values.
ProfileScreen::ProfileScreen(Options options, QWidget* parent) : QWidget(parent), live_(options.live) {
  setObjectName(s("profileTab"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = new Slot(this);
  outer->addWidget(body_);
  if (live_) {
    version_ = UpdateService::currentInstalledVersion();
    auto& c = state::appContainer();
    c.listen(userProfileProvider, this, [this](const auto& st) { setProfile(st); }, true);
    c.listen(mySessionsProvider, this, [this](const auto& st) { setSessions(st); }, true);
  } else {
    render();
  }
}

// Every profile value, whether loading, error or data, goes back through render.
void ProfileScreen::setProfile(const state::AsyncValue<std::optional<UserModel>>& profile) {
  profile_ = profile;
  render();
}

// Only the sessions slot is replaced. Before the page exists sessionsSlot_ is null, so the value
// is just stored, and buildPage uses it when it first fills the slot.
void ProfileScreen::setSessions(const state::AsyncValue<QList<Value::Map>>& sessions) {
  sessions_ = sessions;
  if (sessionsSlot_) sessionsSlot_->set(sessionsBody());
}

// Retitles the version tile in place if it exists: an empty version gives "Version", and a version
// v gives "Version v". The stored value is also what later toasts, the update dialog and the
// licences page show.
void ProfileScreen::setVersion(const QString& version) {
  version_ = version;
  if (versionTitle_) versionTitle_->setText(version_.isEmpty() ? s("Version") : s("Version ") + version_);
}

// Both return null while no page is built.
QLineEdit* ProfileScreen::currentPasswordEdit() const { return current_ ? current_->edit() : nullptr; }
QLineEdit* ProfileScreen::newPasswordEdit() const { return next_ ? next_->edit() : nullptr; }

// Appends the path to the current update site's base, so "/faq" gives that base followed by /faq.
QString ProfileScreen::siteUrl(const QString& path) { return UpdateSites::current().siteBase + path; }

// Toasts only while the tab is still shown, so a coroutine that finishes late does not pop a
// message over another page.
void ProfileScreen::_msg(const QString& text, ToastType type) {
  if (ui::stillShown(this)) AppToast::show(this, text, type);
}

void ProfileScreen::render() {
  const auto& held = profile_.valueOrNull();
  // There are two layers of emptiness: the async value may hold nothing, or it may hold an empty
  // optional. Either way there is no user, and without an error the loading page shows.
  const std::optional<UserModel> user = held && *held ? std::optional<UserModel>(**held) : std::nullopt;
  if (!user) {
    // The built page is about to be replaced, so every pointer into it is cleared first; setters,
    // setPasswordBusy and the coroutines test these for null before use.
    page_ = nullptr;
    header_ = onboarding_ = sessionsSlot_ = nullptr;
    current_ = next_ = nullptr;
    updatePassword_ = nullptr;
    deleteTile_ = versionTile_ = nullptr;
    versionTitle_ = nullptr;
    versionIcon_ = versionRing_ = nullptr;
    auto* page = new QWidget;
    page->setObjectName(profile_.hasError() ? s("profileError") : s("profileLoading"));
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(new PageBar(s("Profile")));
    if (profile_.hasError()) {
      col->addWidget(new EmptyState(s("person_off"), s("Couldn't load your profile"),
                                    s("Check your internet connection and try again."),
                                    [live = live_] {
                                      if (live) state::appContainer().invalidate(userProfileProvider);
                                    }),
                     1);
    } else {
      col->addWidget(new LoadingView(std::nullopt), 1);
    }
    body_->set(page);
    return;
  }
  // The page is built once per stretch of having a user; later profile values only refill the
  // header and onboarding slots, so typed passwords and opened sections stay as they were.
  if (!page_) page_ = buildPage();
  header_->set(headerCard(*user));
  onboarding_->set(onboardingTile(*user));
}

// Built from the top down: the page goes into the body first and the list's column into its
// scroll area while both are empty, so every widget is styled and measured once, where it
// stays. Built bottom up, the finished column was measured whole when handed to the scroll
// area and every widget in it restyled at each move: most of the tab's first opening.
QWidget* ProfileScreen::buildPage() {
  auto* page = new QWidget;
  page->setObjectName(s("profilePage"));
  // The page goes into the body before any content is added, as the comment above explains.
  body_->set(page);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new PageBar(s("Profile"));
  auto* barSignOut = new QToolButton;
  barSignOut->setObjectName(s("barSignOut"));
  barSignOut->setToolTip(s("Sign out"));
  barSignOut->setIcon(ui::Icons::icon(s("logout"), colors().onSurface, 22));
  barSignOut->setAutoRaise(true);
  barSignOut->setCursor(Qt::PointingHandCursor);
  // The bar icon and the bottom button run the same confirm-then-sign-out flow.
  connect(barSignOut, &QToolButton::clicked, this, [this] { spawn(confirmAndSignOut(this, &signOutNow), "sign out"); });
  bar->setTrailing(barSignOut);
  outer->addWidget(bar);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(s("profileList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll, 1);
  auto* column = new QWidget;
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(16, 8, 16, 24);
  col->setSpacing(6);
  // The empty column is wrapped to a 720 px maximum width and handed over at once; widgetResizable
  // lets it follow the viewport's width.
  scroll->setWidget(centredColumn(column, 720));

  // 1. Header.
  header_ = new Slot;
  // Left empty here; render fills it right after buildPage returns.
  col->addWidget(header_);

  // 2. Settings: password change.
  auto* form = new QWidget;
  auto* fl = new QVBoxLayout(form);
  fl->setContentsMargins(14, 0, 14, 14);
  fl->setSpacing(10);
  current_ = new FormField(s("Current password"));
  current_->setObjectName(s("currentPassword"));
  current_->edit()->setObjectName(s("currentPasswordInput"));
  current_->edit()->setEchoMode(QLineEdit::Password);
  // Only the current-password field clears its error while the student types; the new-password
  // error stays until the next attempt.
  current_->setClearsErrorOnEdit(true);
  next_ = new FormField(s("New password (min 6 chars)"));
  next_->setObjectName(s("newPassword"));
  next_->edit()->setObjectName(s("newPasswordInput"));
  next_->edit()->setEchoMode(QLineEdit::Password);
  updatePassword_ = new BusyButton(s("Update password"));
  updatePassword_->setObjectName(s("updatePassword"));
  updatePassword_->setRingSize(20);
  updatePassword_->setCursor(Qt::PointingHandCursor);
  // Every click spawns a run, and _changePassword returns at once while one is busy.
  connect(updatePassword_, &QPushButton::clicked, this, [this] { spawn(_changePassword(), "profile: password"); });
  fl->addWidget(current_);
  fl->addWidget(next_);
  fl->addWidget(updatePassword_);
  col->addWidget(group(s("SETTINGS"), {expandTile(s("changePassword"), s("lock_outline"), s("Change password"),
                                                  s("Use your current password to set a new one"), form)}));

  // 3. Onboarding.
  onboarding_ = new Slot;
  col->addWidget(group(s("ONBOARDING"), {onboarding_}));

  // 4. Login activity.
  sessionsSlot_ = new Slot;
  // Filled now from whatever sessions_ holds, because setSessions may have run before the page
  // existed.
  sessionsSlot_->set(sessionsBody());
  col->addWidget(group(s("LOGIN ACTIVITY"), {expandTile(s("loginActivity"), s("history"), s("Where you're logged in"),
                                                        s("Devices and IPs of your recent sign-ins"), sessionsSlot_)}));

  // 5 and 6. Announced features: shown, never usable.
  auto upcoming = [](const char* name, const char* iconName, const char* title, const char* subtitle) {
    auto* t = new Tile(s(name), icon(s(iconName), colors().onSurfaceVariant), s(title), s(subtitle),
                       new Pill(s("UPCOMING"), AppColors::amber), {});
    t->setEnabled(false);
    return t;
  };
  col->addWidget(group(s("PAYMENTS"), {upcoming("paymentHistory", "receipt_long", "Payment history & receipts",
                                                "Your UPI orders, in one place")}));
  col->addWidget(
      group(s("INVITE"), {upcoming("invite", "card_giftcard", "Invite friends & earn", "Share your link, unlock rewards")}));

  // 7. Info.
  auto* versionLead = new QWidget;
  versionLead->setFixedSize(22, 22);
  versionIcon_ = icon(s("info_outline"));
  versionIcon_->setParent(versionLead);
  versionRing_ = new RingSpinner(22, colors().primary, versionLead);
  versionRing_->hide();
  auto* versionTile = new Tile(s("versionTile"), versionLead, version_.isEmpty() ? s("Version") : s("Version ") + version_,
                               s("Tap to check for updates"), nullptr,
                               [this] { spawn(_checkForUpdate(), "profile: update check"); });
  // Kept so setChecking can disable the tile and setVersion can retitle it.
  versionTile_ = versionTile;
  versionTitle_ = versionTile->titleLabel();
  // Every site tile opens a path under the site base through _openSite and starts with the help
  // icon; the two lines after swap that icon where needed.
  auto site = [this](const char* name, const char* title, const char* subtitle, const char* path) {
    const QString p = s(path);
    return new Tile(s(name), icon(s("help_outline")), s(title), s(subtitle),
                    new ui::IconView(s("open_in_new"), 18, colors().onSurfaceVariant),
                    [this, p] { spawn(_openSite(p), "profile: site"); });
  };
  auto* help = site("helpTile", "Help & support", "FAQs, troubleshooting and answers", "/faq");
  auto* privacy = site("privacyTile", "Privacy policy", "What data we store and why", "/privacy");
  // findChild takes the first IconView child, which is the leading icon because the row adds it
  // before the trailing open_in_new icon.
  static_cast<ui::IconView*>(privacy->findChild<ui::IconView*>())->setIcon(s("privacy_tip"));
  auto* terms = site("termsTile", "Terms of service", "Rules for using the Zelvano", "/terms");
  static_cast<ui::IconView*>(terms->findChild<ui::IconView*>())->setIcon(s("description"));
  auto* share = new Tile(s("shareTile"), icon(s("share")), s("Share this app"), s("Send the download link to a friend"),
                         nullptr, [this] { _shareApp(); });
  auto* licences = new Tile(s("licencesTile"), icon(s("code")), s("Open-source licenses"),
                            s("Frameworks and packages this app is built on"), nullptr, [this] { _openLicences(); });
  col->addWidget(group(s("INFO"), {versionTile, help, privacy, terms, share, licences}));

  // 8. Account.
  deleteTile_ = new Tile(s("deleteAccount"), icon(s("delete_outline"), colors().error), s("Delete account"),
                         s("Permanently remove your profile and sign-in. Exam & payment records are kept by the "
                           "institute."),
                         nullptr, [this] { spawn(_confirmAndDeleteAccount(), "profile: delete account"); }, colors().error);
  // setPasswordBusy disables this tile while a password change runs, and _confirmAndDeleteAccount
  // also refuses to start then.
  col->addWidget(group(s("ACCOUNT"), {deleteTile_}));

  // 9. Sign out.
  auto* signOut = new QPushButton(s("Sign out"));
  signOut->setObjectName(s("signOut"));
  signOut->setProperty("variant", s("outlined"));
  signOut->setIcon(ui::Icons::icon(s("logout"), colors().error, 18));
  // The border is the error colour at alpha 90 of 255, about 35 %, written out by cssRgba.
  QColor border = colors().error;
  border.setAlpha(90);
  signOut->setStyleSheet(s("QPushButton { color: %1; border-color: %2; }").arg(colors().error.name(), cssRgba(border, border.alphaF())));
  signOut->setCursor(Qt::PointingHandCursor);
  connect(signOut, &QPushButton::clicked, this, [this] { spawn(confirmAndSignOut(this, &signOutNow), "sign out"); });
  col->addSpacing(12);
  col->addWidget(signOut);
  // The stretch keeps the groups at the top when the list is shorter than the viewport.
  col->addStretch(1);
  return page;
}

// Built fresh on each render with a user: the avatar, a bold name, the email, and then roll number
// and class lines, each added only when present and non-empty.
QWidget* ProfileScreen::headerCard(const UserModel& user) {
  QFrame* card = formCard(16);
  card->setObjectName(s("profileHeader"));
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  row->addWidget(new ProfileAvatar(user.name, user.photoUrl), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = styledLabel(user.name, TextStyle::titleMedium);
  name->setObjectName(s("name"));
  QFont f = name->font();
  f.setWeight(QFont::Bold);
  name->setFont(f);
  texts->addWidget(name);
  auto* email = styledLabel(user.email, TextStyle::bodyMedium, true);
  email->setObjectName(s("email"));
  texts->addWidget(email);
  if (user.rollNo && !user.rollNo->isEmpty()) {
    auto* roll = styledLabel(s("Roll ") + *user.rollNo, TextStyle::bodySmall, true);
    roll->setObjectName(s("rollNo"));
    texts->addWidget(roll);
  }
  if (user.currentClass && !user.currentClass->isEmpty()) {
    auto* cls = styledLabel(*user.currentClass, TextStyle::bodySmall, true);
    cls->setObjectName(s("currentClass"));
    texts->addWidget(cls);
  }
  row->addLayout(texts, 1);
  // The cast depends on formCard giving its card a vertical box layout.
  static_cast<QVBoxLayout*>(card->layout())->addLayout(row);
  return card;
}

// Colour, icon, subtitle and pill all follow onboardingCompleted: green with DONE, or amber with
// INCOMPLETE. In either state a tap pushes the onboarding screen in page mode onto the nearest
// page stack; with no stack found, nothing happens.
QWidget* ProfileScreen::onboardingTile(const UserModel& user) {
  const bool done = user.onboardingCompleted;
  const QColor color = done ? AppColors::green : AppColors::amber;
  return new Tile(s("onboardingTile"), icon(done ? s("check_circle") : s("flag"), color), s("My onboarding"),
                  done ? s("Your class & how you found us. Tap to review or update")
                       : s("Finish setting up your class and profile"),
                  new Pill(done ? s("DONE") : s("INCOMPLETE"), color), [this] {
                    if (ui::PageStack* stack = ui::PageStack::of(this))
                      stack->push(new OnboardingScreen(OnboardingScreen::Mode::page));
                  });
}

// Rebuilt whole on each call. The spinner shows only while loading with no earlier value, and the
// error tile only for an error with no value; a value already held keeps showing during a reload
// or after a later error.
QWidget* ProfileScreen::sessionsBody() {
  auto* box = new QWidget;
  box->setObjectName(s("sessions"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 8);
  col->setSpacing(0);
  if (sessions_.isLoading() && !sessions_.hasValue()) {
    auto* ring = new RingSpinner(22, colors().primary);
    ring->setObjectName(s("sessionsLoading"));
    col->addWidget(ring, 0, Qt::AlignHCenter);
    return box;
  }
  if (sessions_.hasError() && !sessions_.hasValue()) {
    col->addWidget(new Tile(s("sessionsError"), icon(s("wifi_off"), colors().onSurfaceVariant),
                            s("Couldn't load login activity"), {}, nullptr, {}));
    return box;
  }
  // From here a value exists, though its list may be empty.
  const QList<Value::Map> all = sessions_.valueOrNull().value_or(QList<Value::Map>());
  if (all.isEmpty()) {
    col->addWidget(new Tile(s("sessionsEmpty"), nullptr, s("No sign-ins recorded yet."),
                            s("Sessions are recorded from app version 1.0.14 onwards."), nullptr, {}));
    return box;
  }
  // The count line appears only when latestLoginPerDevice returns fewer rows than it was given.
  // For example, 2 kept rows read "2 devices · last login on each", and 1 row reads "1 device ·
  // last login on each".
  const QList<Value::Map> kept = latestLoginPerDevice(all);
  if (kept.size() < all.size()) {
    auto* count = styledLabel(QString::number(kept.size()) + s(" device") + (kept.size() == 1 ? QString() : s("s")) +
                                  s(" · last login on each"),
                              TextStyle::labelMedium, true);
    count->setObjectName(s("devicesCount"));
    count->setContentsMargins(16, 4, 16, 4);
    col->addWidget(count);
  }
  for (const Value::Map& session : kept) {
    // The title falls back to "Unknown device" and gains " · v" plus the appVersion text when that
    // is non-empty.
    QString title = textOf(session, "device");
    if (title.isEmpty()) title = s("Unknown device");
    const QString version = textOf(session, "appVersion");
    if (!version.isEmpty()) title += s(" · v") + version;
    auto* tile = new QWidget;
    tile->setObjectName(s("session"));
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(14);
    row->addWidget(icon(s("devices"), colors().onSurfaceVariant), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = new ElideLabel(title, AppTheme::light().font(TextStyle::titleSmall), colors().onSurface, 1);
    t->setObjectName(s("title"));
    texts->addWidget(t);
    auto* line = new ElideLabel(_sessionLine(session), AppTheme::light().font(TextStyle::bodySmall),
                                colors().onSurfaceVariant, 2);
    line->setObjectName(s("line"));
    texts->addWidget(line);
    row->addLayout(texts, 1);
    col->addWidget(tile);
  }
  return box;
}

// Joins the location (city, region and country, with empty parts dropped), "IP " plus the ip, and
// the formatted "at" date using " · ". Each part that comes out empty is left out, so a session
// with only a country shows just that country plus whatever date text there is.
QString ProfileScreen::_sessionLine(const Value::Map& session) {
  const QString location =
      joinNonEmpty({textOf(session, "city"), textOf(session, "region"), textOf(session, "country")}, s(", "));
  const QString ip = textOf(session, "ip");
  std::optional<DateTime> at;
  const auto it = session.find(s("at"));
  // The raw "at" value is converted by readers::_asDate; when the key is missing, fmtDateTime
  // receives nullopt.
  if (it != session.end()) at = readers::_asDate(it->second);
  return joinNonEmpty({location, ip.isEmpty() ? QString() : s("IP ") + ip, fmtDateTime(at)}, s(" · "));
}

// One switch for the password-busy state. The flag blocks reentry into _changePassword and
// _confirmAndDeleteAccount, the button shows its ring, and the delete tile is disabled; each
// widget is checked first, since the page may be gone.
void ProfileScreen::setPasswordBusy(bool busy) {
  passwordBusy_ = busy;
  if (updatePassword_) updatePassword_->setBusy(busy);
  if (deleteTile_) deleteTile_->setEnabled(!busy);
}

// Known auth error codes map to fixed sentences; any other error gives errorText with a leading
// "Exception:" and its following spaces removed, so "Exception: timeout" becomes "timeout".
QString ProfileScreen::passwordErrorText(const std::exception_ptr& error) {
  const QString code = errorCode(error);
  if (code == QLatin1String("wrong-password") || code == QLatin1String("invalid-credential"))
    return s("Current password is incorrect.");
  if (code == QLatin1String("weak-password")) return s("New password is too weak (use at least 6 characters).");
  if (code == QLatin1String("requires-recent-login")) return s("For security, sign out and sign in again, then retry.");
  if (code == QLatin1String("network-request-failed")) return s("Network error. Check your connection.");
  static const QRegularExpression prefix(s("^Exception:\\s*"));
  return errorText(error).remove(prefix);
}

QCoro::Task<> ProfileScreen::_changePassword() {
  // Returns while a change is running, or when no page is built and the fields do not exist.
  if (passwordBusy_ || !current_) co_return;
  // The awaits below can outlive the widget, so it is reached afterwards only through this guard.
  QPointer<ProfileScreen> self(this);
  const QString current = current_->edit()->text();
  const QString next = next_->edit()->text();
  // The current password only needs to be non-blank, while the new one is checked by passwordRule.
  // Both errors are set together, and a nullopt clears an earlier message.
  const std::optional<QString> currentError =
      current.trimmed().isEmpty() ? std::optional<QString>(s("Enter your current password")) : std::nullopt;
  const std::optional<QString> nextError = passwordRule(next);
  current_->setError(currentError);
  next_->setError(nextError);
  if (currentError || nextError) co_return;
  setPasswordBusy(true);
  // The exception is kept rather than handled inside the catch, so the still-shown check comes
  // before anything reads members or shows a toast.
  std::exception_ptr failure;
  try {
    std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
    co_await auth->changePassword(current, next);
  } catch (...) {
    failure = std::current_exception();
  }
  // If the tab is no longer shown, nothing further is touched.
  if (!ui::stillShown(self)) co_return;
  if (failure) {
    _msg(passwordErrorText(failure), ToastType::error);
  } else {
    _msg(s("Password updated."), ToastType::success);
    // The fields are cleared only on success, so a failed attempt can be corrected without typing
    // both again.
    current_->edit()->clear();
    next_->edit()->clear();
  }
  setPasswordBusy(false);
}

namespace {

// The deletion behind "Delete forever": confirm who it is, then delete; the dialog closes
// with yes only after both.
QCoro::Task<> runDeletion(QPointer<ui::ModalRoute> route, QPointer<QLineEdit> field, bool passwordAccount,
                          QPointer<BusyButton> confirm, QPointer<QPushButton> cancel) {
  // Each widget is reached through its QPointer and tested, since the dialog and its controls may
  // be destroyed while the awaits run.
  auto setDeleting = [&](bool deleting) {
    if (confirm) confirm->setBusy(deleting);
    if (cancel) cancel->setEnabled(!deleting);
    if (field) field->setEnabled(!deleting);
  };
  setDeleting(true);
  std::optional<QString> password;
  // Only password accounts send a password, trimmed of spaces; others pass nullopt to
  // reauthenticate.
  if (passwordAccount && field) password = field->text().trimmed();
  std::optional<QString> message;
  bool cancelled = false;
  try {
    std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
    // deleteAccount runs only if reauthenticate returned without throwing; a throw from either
    // skips straight to the handlers.
    co_await auth->reauthenticate(password);
    co_await auth->deleteAccount();
  } catch (const GoogleSignInCancelled&) {
    cancelled = true;
  } catch (const CloudException& e) {
    const QString& code = e.code();
    if (code == QLatin1String("wrong-password") || code == QLatin1String("invalid-credential"))
      message = s("That password is not correct.");
    else if (code == QLatin1String("requires-recent-login"))
      message = s("Please sign out, sign in again, and then retry account deletion.");
    else
      message = s("Could not delete the account (") + code + s(").");
  } catch (...) {
    message = s("Could not delete the account. Try again.");
  }
  // If the dialog was destroyed or already finished meanwhile, there is nothing left to update.
  if (!route || route->isFinished()) co_return;
  if (!message && !cancelled) {
    // Success closes the dialog with true, the answer _confirmAndDeleteAccount waits for.
    route->finish(true);
    co_return;
  }
  // On failure or cancel the dialog stays open with its controls re-enabled, and any message is
  // toasted over the dialog.
  setDeleting(false);
  if (message) AppToast::show(route, *message, ToastType::error);
}

}  // namespace

QCoro::Task<> ProfileScreen::_confirmAndDeleteAccount() {
  if (passwordBusy_) co_return;
  QPointer<ProfileScreen> self(this);
  // The account kind is read once when the dialog opens and decides whether the password field
  // exists.
  const bool passwordAccount = state::appContainer().read(authServiceProvider)->isPasswordAccount();

  auto* content = new QWidget;
  content->setObjectName(s("deleteAccountDialog"));
  content->setMaximumWidth(440);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(24, 24, 24, 16);
  col->setSpacing(12);
  col->addWidget(new ui::IconView(s("delete_forever"), 32, colors().error), 0, Qt::AlignLeft);
  col->addWidget(styledLabel(s("Delete account?"), TextStyle::titleLarge));
  auto* text = wrappedLabel(s("This permanently removes your profile, sign-in, and access to this account. It cannot "
                              "be undone."),
                            TextStyle::bodyMedium);
  col->addWidget(text);
  auto* small = wrappedLabel(s("Your submitted exam records and payment receipts are kept by the institute as records. "
                               "See the privacy policy."),
                             TextStyle::bodySmall);
  small->setProperty("tone", s("muted"));
  col->addWidget(small);
  QPointer<QLineEdit> field;
  if (passwordAccount) {
    auto* f = new FormField(s("Confirm with your current password"));
    f->setObjectName(s("confirmPassword"));
    f->edit()->setObjectName(s("confirmPasswordInput"));
    f->edit()->setEchoMode(QLineEdit::Password);
    field = f->edit();
    col->addWidget(f);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(s("Cancel"));
  cancel->setObjectName(s("cancelDelete"));
  cancel->setProperty("variant", s("text"));
  auto* confirm = new BusyButton(s("Delete forever"));
  confirm->setObjectName(s("deleteForever"));
  confirm->setProperty("variant", s("danger"));
  confirm->setRingSize(18);
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  col->addLayout(buttons);

  // A tap outside or the back key must not drop what the student typed, nor a deletion running.
  ui::ModalRoute* route = ui::openDialog(this, content, ui::DismissPolicy{false, false});
  route->setObjectName(s("deleteAccountRoute"));
  QPointer<ui::ModalRoute> guard(route);
  // Cancel closes with false. The connection's context is the route, so it ends when the route
  // does.
  connect(cancel, &QPushButton::clicked, route, [guard] {
    if (guard) guard->finish(false);
  });
  QPointer<BusyButton> confirmPtr(confirm);
  QPointer<QPushButton> cancelPtr(cancel);
  // Clicks are ignored while the button is busy, so a double click cannot start two deletions;
  // each accepted click spawns runDeletion with guarded pointers.
  connect(confirm, &QPushButton::clicked, route, [guard, field, passwordAccount, confirmPtr, cancelPtr] {
    if (confirmPtr && confirmPtr->isBusy()) return;
    spawn(runDeletion(guard, field, passwordAccount, confirmPtr, cancelPtr), "profile: delete account");
  });
  // Only a true answer, which runDeletion gives on success, with the tab still shown, pops the
  // page stack back to its first page.
  const QVariant answer = co_await route->result();
  if (answer.isValid() && answer.toBool() && ui::stillShown(self)) {
    if (ui::PageStack* stack = ui::PageStack::of(this)) stack->popToFirst();
  }
}

QCoro::Task<> ProfileScreen::_checkForUpdate() {
  // checking_ lets only one check run at a time.
  if (checking_) co_return;
  QPointer<ProfileScreen> self(this);
  // While checking, the version tile is disabled and the spinner replaces the info icon; each
  // pointer is tested because the page may have been rebuilt.
  auto setChecking = [this](bool on) {
    checking_ = on;
    if (versionTile_) versionTile_->setEnabled(!on);
    if (versionIcon_) versionIcon_->setVisible(!on);
    if (versionRing_) versionRing_->setVisible(on);
  };
  setChecking(true);
  std::optional<AppUpdateInfo> update;
  bool failed = false;
  try {
    UpdateService service;
    // An empty result means no newer version, which gets the "latest version" toast; a throw
    // becomes the failure toast.
    update = co_await service.checkForUpdate();
  } catch (...) {
    failed = true;
  }
  if (!ui::stillShown(self)) co_return;
  if (failed) {
    _msg(s("Update check failed. Check your connection and try again."), ToastType::error);
  } else if (!update) {
    _msg(version_.isEmpty() ? s("You're on the latest version.") : s("You're on the latest version (") + version_ + s(")."),
         ToastType::success);
  } else {
    // direct holds when exeUrl resolves to an absolute link. That decides both the dialog text and
    // whether "Update now" opens the installer or the download page.
    const bool direct = AppUpdateInfo::_absolute(update->exeUrl).has_value();
    ui::AlertSpec spec;
    spec.icon = s("system_update");
    spec.iconColor = colors().primary;
    spec.title = s("Update available: v") + update->latestVersion;
    // Release notes, when present and non-empty, are appended after a blank line.
    spec.text = s("You are on ") + version_ + s(". ") +
                (direct ? s("Update now to get the latest features and fixes.")
                        : s("Open the download page to get the latest version.")) +
                (update->notes && !update->notes->isEmpty() ? s("\n\n") + *update->notes : QString());
    // "Later" answers false and "Update now" answers true; only true goes on to a download.
    spec.actions = {{s("Later"), false, ui::DialogAction::Style::text},
                    {s("Update now"), true, ui::DialogAction::Style::filled}};
    ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
    route->setObjectName(s("profileUpdateDialog"));
    const QVariant answer = co_await route->result();
    if (ui::stillShown(self) && answer.isValid() && answer.toBool()) {
      if (direct) {
        // An installer link that cannot be opened is as much a failed update as a failed read.
        bool opened = false;
        try {
          UpdateService service;
          opened = co_await service.openDownload(*update);
        } catch (...) {
        }
        if (!opened && ui::stillShown(self))
          _msg(s("Update check failed. Check your connection and try again."), ToastType::error);
      } else {
        // _openSite reports its own failure, so no toast is needed here.
        co_await _openSite(s("/get"));
      }
    }
  }
  // Reset only while shown; after an early return above, checking_ is left as it was.
  if (ui::stillShown(self)) setChecking(false);
}

// The path is taken by value because the coroutine keeps it past the caller's argument. Every
// outcome other than opened shows the full address in a toast.
QCoro::Task<> ProfileScreen::_openSite(QString path) {
  QPointer<ProfileScreen> self(this);
  const QString url = siteUrl(path);
  const UrlOpener opener;
  const UrlOpenOutcome outcome = co_await opener.open(url);
  // A refused link is as unopened as a failed one: the student still needs the address.
  if (outcome != UrlOpenOutcome::opened && ui::stillShown(self))
    _msg(s("Could not open the browser. Visit ") + url, ToastType::error);
}

void ProfileScreen::_shareApp() {
  // The desktop has no share sheet that takes text: the message goes to the clipboard, ready
  // to paste into any chat or mail.
  const QString text =
      s("Zelvano: free, secure online exams with instant results. Download for Android, Windows or web: ") + siteUrl(s("/get"));
  ui::Clipboard::setText(text);
  // Reads the clipboard back to confirm that the write took; if it differs, the error toast shows
  // instead.
  if (ui::Clipboard::text() == text)
    _msg(s("Download link copied — paste it to a friend."), ToastType::success);
  else
    _msg(s("Sharing is not available here."), ToastType::error);
}

void ProfileScreen::_openLicences() {
  // The licences page receives the stored version; with no page stack found, nothing happens.
  if (ui::PageStack* stack = ui::PageStack::of(this)) stack->push(new LicencesPage(version_));
}

}  // namespace zel::app
