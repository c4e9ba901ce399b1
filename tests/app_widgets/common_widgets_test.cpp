/*
 * Checks the shared app widgets and the light theme. Status chips and score badges turn their
 * inputs into text and colours, readableOnTint darkens pale colours, stat cards draw a
 * proportional split bar and run an optional tap action, toasts replace one another, and sign-out
 * asks for confirmation first. Loading, skeleton and empty-state views are also checked against
 * their settings. WithWindow builds a window whose PageStack holds two pages, with reduced motion
 * set, and TearDown deletes the window and resets motion; tests outside it that change motion
 * reset it themselves. Two theme tests read the asset folder and skip when it is missing.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <array>
#include <future>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/common/sign_out.h"
#include "app/widgets/common/skeleton.h"
#include "app/widgets/common/stat_card.h"
#include "app/widgets/common/status_chip.h"
#include "platform/base/errors.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/snack_bar.h"
#include "tests/support/test_support.h"

using namespace zel;
using namespace zel::app;

namespace {

// Expected colours; kBlue is the theme's primary, as the light theme test checks.
const QColor kGreen(0x16, 0xA3, 0x4A);
const QColor kAmber(0xF5, 0x9E, 0x0B);
const QColor kRed(0xDC, 0x26, 0x26);
const QColor kBlue(0x1E, 0x5B, 0xD6);
const QColor kGrey(0x9E, 0x9E, 0x9E);

TEST(StatusChip, KnownWordsGetTheirLabelAndColourOthersShowAsTheyAre) {
  struct Case {
    const char* word;
    const char* label;
    QColor color;
  };
  // Only the exact lower-case words are known, and in_progress becomes In Progress. Other
  // spellings such as DRAFT or Published, and unknown or empty words, keep their text and take
  // kBlue. In every case the text colour is readableOnTint of the chip colour.
  const Case cases[] = {
      {"published", "Published", kGreen}, {"draft", "Draft", kAmber},        {"closed", "Closed", kGrey},
      {"in_progress", "In Progress", kAmber}, {"submitted", "Submitted", kBlue}, {"pending", "Pending", kAmber},
      {"verified", "Verified", kGreen},   {"rejected", "Rejected", kRed},    {"DRAFT", "DRAFT", kBlue},
      {"Published", "Published", kBlue}, {"archived", "archived", kBlue},   {"", "", kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    StatusChip chip(QString::fromLatin1(c.word));
    EXPECT_EQ(chip.text(), QString::fromLatin1(c.label));
    EXPECT_EQ(chip.color(), c.color);
    EXPECT_EQ(chip.textColor(), readableOnTint(c.color));
  }
}

TEST(ScoreBadge, TextAndColourFollowTheGivenParts) {
  struct Case {
    std::optional<double> score, total, percentage;
    std::optional<bool> passed;
    const char* text;
    QColor color;
  };
  // Text is score/total · percentage%, with score and percentage to one decimal and total as a
  // whole number; a missing score or total shows -, a missing percentage shows —. The colour
  // follows passed alone: green, red, or grey when unknown. So 12.25 shows as 12.3, 30.625 as 30.6
  // and a total of 39.5 as 40.
  const Case cases[] = {
      {7.5, 10.0, 75.0, true, "7.5/10 · 75.0%", kGreen},
      {3.0, 10.0, 30.0, false, "3.0/10 · 30.0%", kRed},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "-/- · —", kGrey},
      {12.25, 40.0, 30.625, std::nullopt, "12.3/40 · 30.6%", kGrey},
      {-1.25, 39.5, 12.25, false, "-1.3/40 · 12.3%", kRed},
      {std::nullopt, 20.0, 0.0, true, "-/20 · 0.0%", kGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScoreBadge badge(c.score, c.total, c.percentage, c.passed);
    EXPECT_EQ(badge.text(), QString::fromUtf8(c.text));
    EXPECT_EQ(badge.color(), c.color);
  }
}

TEST(ReadableOnTint, DarkensPaleColoursAndKeepsHueSaturationAndOpacity) {
  struct Case {
    QColor in;
    double lightness;
  };
  // Lightness around 0.48 to 0.51 comes down to 0.36, while 0.62 and the pale container come down
  // to 0.32; green already at 0.36 and the dark navy stay as they are. Hue, saturation and alpha
  // are kept in every case.
  const Case cases[] = {
      {kAmber, 0.36},                          // lightness 0.50
      {kRed, 0.36},                            // 0.51
      {kGrey, 0.32},                           // 0.62
      {kGreen, kGreen.toHsl().lightnessF()},   // 0.36: unchanged
      {QColor(0xE4, 0xED, 0xFF), 0.32},        // a pale container
      {QColor(0x0B, 0x1E, 0x54), QColor(0x0B, 0x1E, 0x54).toHsl().lightnessF()},
      {QColor(0x1E, 0x5B, 0xD6, 128), 0.36},   // 0.48, half transparent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.name(QColor::HexArgb).toStdString());
    const QColor out = readableOnTint(c.in).toHsl();
    const QColor in = c.in.toHsl();
    EXPECT_NEAR(out.lightnessF(), c.lightness, 0.003);
    EXPECT_NEAR(out.hslHueF(), in.hslHueF(), 0.003);
    EXPECT_NEAR(out.hslSaturationF(), in.hslSaturationF(), 0.003);
    EXPECT_EQ(out.alpha(), in.alpha());
  }
}

// Builds a StatCard with the given segments, shows it and grabs only its child named splitBar. The
// previous card is held in a static and deleted on the next call, so a bar handed out through
// barOut stays valid until then. With no bar the image is null and barOut is set to nullptr.
QImage barImage(std::optional<std::vector<StatSegment>> segments, QWidget** barOut = nullptr) {
  static QWidget* keep = nullptr;
  delete keep;
  auto* card = new StatCard(QStringLiteral("Exams"), QStringLiteral("42"), QStringLiteral("assignment"), std::nullopt,
                            {}, std::nullopt, std::move(segments));
  keep = card;
  card->resize(300, 200);
  card->show();
  // Gives the shown card time to lay out and paint before the grab.
  test::pump(10);
  QWidget* bar = card->findChild<QWidget*>(QStringLiteral("splitBar"));
  if (barOut) *barOut = bar;
  return bar ? bar->grab().toImage() : QImage();
}

TEST(StatCard, SplitBarGivesEachPositiveCountItsShare) {
  // Samples along the middle row, away from the rounded ends.
  auto colourAt = [](const QImage& img, double fraction) {
    return QColor(img.pixel(static_cast<int>(img.width() * fraction), img.height() / 2)).rgb();
  };
  {
    // A zero count takes no width, so 3 green out of 3 fills the bar even at 97% of its width; the
    // bar is 6 pixels high.
    const QImage img = barImage(std::vector<StatSegment>{{3, kGreen}, {0, kRed}});
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.height(), 6);
    for (double f : {0.1, 0.5, 0.9, 0.97}) EXPECT_EQ(colourAt(img, f), kGreen.rgb()) << f;
  }
  {
    // The -4 is dropped, leaving 1 green and 3 red out of 4: green covers the first quarter, so
    // 0.3 already lies in red.
    const QImage img = barImage(std::vector<StatSegment>{{1, kGreen}, {-4, kAmber}, {3, kRed}});
    EXPECT_EQ(colourAt(img, 0.1), kGreen.rgb());
    EXPECT_EQ(colourAt(img, 0.3), kRed.rgb()) << "a negative count takes no space";
    EXPECT_EQ(colourAt(img, 0.9), kRed.rgb());
  }
  {
    QWidget* bar = nullptr;
    const QImage img = barImage(std::vector<StatSegment>{{0, kGreen}, {0, kRed}}, &bar);
    // Primary at 12 % over whatever the bar was grabbed on.
    const QColor under = bar->palette().color(QPalette::Window);
    // Per-channel blend of kBlue at 0.12 over the background the bar was grabbed on, scaled to
    // 0..255 and rounded.
    auto blend = [](double top, double bottom) { return qRound(255 * (0.12 * top + 0.88 * bottom)); };
    const QColor paleOnWhite(blend(kBlue.redF(), under.redF()), blend(kBlue.greenF(), under.greenF()),
                             blend(kBlue.blueF(), under.blueF()));
    const QColor got(colourAt(img, 0.5));
    EXPECT_NEAR(got.red(), paleOnWhite.red(), 3);
    EXPECT_NEAR(got.green(), paleOnWhite.green(), 3);
    EXPECT_NEAR(got.blue(), paleOnWhite.blue(), 3);
  }
  {
    const QImage img = barImage(std::vector<StatSegment>{});
    EXPECT_FALSE(img.isNull()) << "an empty list still draws the pale bar";
  }
  QWidget* bar = nullptr;
  // std::nullopt, unlike an empty list, leaves the card without any bar.
  barImage(std::nullopt, &bar);
  EXPECT_EQ(bar, nullptr) << "no segments, no bar";
}

TEST(StatCard, TapRunsTheActionOnlyWhenGiven) {
  int taps = 0;
  StatCard card(QStringLiteral("Students"), QStringLiteral("12"), QStringLiteral("people"), kGreen, [&taps] { ++taps; },
                QStringLiteral("A caption long enough to be cut with an ellipsis at this width"));
  card.resize(200, 160);
  card.show();
  // A click inside the card runs the given action once; the given tint is kept, and a card built
  // without one reports kBlue.
  QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(card.tint(), kGreen);
  StatCard plain(QStringLiteral("Students"), QStringLiteral("12"), QStringLiteral("people"));
  EXPECT_EQ(plain.tint(), kBlue) << "tint defaults to primary";
}

class WithWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything is shown and undone in TearDown, so it does not carry into other tests.
    ui::Motion::setReduced(true);
    window = new QWidget;
    window->resize(800, 600);
    auto* layout = new QVBoxLayout(window);
    stack = new ui::PageStack;
    layout->addWidget(stack);
    // Two pages, so a finished sign-out can be seen to return to one and a cancelled one to leave
    // two.
    stack->push(new QLabel("gate"));
    stack->push(new QLabel("profile"));
    window->show();
  }
  void TearDown() override {
    // The stack and its pages go with the window as its children.
    delete window;
    ui::Motion::resetReduced();
  }
  // Looks on the window's topmost modal route for a button with exactly this text; nullptr when no
  // modal is open or no button matches.
  QPushButton* dialogButton(const QString& label) {
    ui::ModalRoute* route = ui::ModalRoute::topmost(window);
    if (!route) return nullptr;
    for (auto* b : route->findChildren<QPushButton*>()) {
      if (b->text() == label) return b;
    }
    return nullptr;
  }
  QWidget* window = nullptr;
  ui::PageStack* stack = nullptr;
};

TEST_F(WithWindow, ToastsReplaceEachOtherAndTakeTheirTypeColours) {
  struct Case {
    ToastType type;
    QColor background;
    QColor text;
  };
  const Case cases[] = {
      {ToastType::success, kGreen, Qt::white},
      {ToastType::error, kRed, Qt::white},
      {ToastType::info, QColor(0x5B, 0xA8, 0xFF), QColor(0x0B, 0x1E, 0x54)},
  };
  // Looked up from the top page; each show replaces the bar it holds.
  auto* host = ui::SnackBarHost::of(stack->top());
  QPointer<QWidget> previous;
  for (const Case& c : cases) {
    AppToast::show(stack->top(), QStringLiteral("Saved"), c.type);
    QWidget* bar = host->current();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(host->currentBackground(), c.background);
    auto* message = bar->findChild<QLabel*>(QStringLiteral("message"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("Saved"));
    EXPECT_TRUE(message->wordWrap());
    // The text colour is found by its #rrggbb name inside the label's style sheet.
    EXPECT_TRUE(message->styleSheet().contains(c.text.name()));
    if (previous) {
      EXPECT_FALSE(ui::stillShown(previous)) << "the previous toast went at once";
    }
    // QPointer clears itself if the bar is deleted, so on the next pass stillShown is asked only
    // about a bar that still exists.
    previous = bar;
  }
}

// Counts sign-out attempts and decides whether an attempt throws.
struct SignOutProbe {
  int calls = 0;
  bool fail = false;
};

// When asked to fail it throws a CloudException with code unavailable and message offline, which
// the failure test expects to see in the toast as [unavailable] offline.
QCoro::Task<> fakeSignOut(SignOutProbe* probe) {
  ++probe->calls;
  if (probe->fail) throw CloudException(QStringLiteral("unavailable"), QStringLiteral("offline"));
  co_return;
}

TEST_F(WithWindow, SignOutConfirmedSignsOutAndReturnsToTheFirstPage) {
  SignOutProbe probe;
  // The dialog is already open when the task comes back, so the route can be inspected at once;
  // the sign-out step is passed as a callable returning a task.
  auto task = confirmAndSignOut(stack->top(), [&probe] { return fakeSignOut(&probe); });
  ui::ModalRoute* route = ui::ModalRoute::topmost(window);
  ASSERT_NE(route, nullptr);
  const auto labels = route->findChildren<QLabel*>();
  QStringList texts;
  for (auto* l : labels) texts << l->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Sign out?")));
  EXPECT_TRUE(texts.contains(QStringLiteral("You will need to sign in again to take or review exams.")));
  ASSERT_NE(dialogButton(QStringLiteral("Cancel")), nullptr);
  dialogButton(QStringLiteral("Sign out"))->click();
  // The task yields true once sign-out has run, and the stack is back to its first page.
  EXPECT_TRUE(test::await(std::move(task)));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(stack->count(), 1);
}

TEST_F(WithWindow, SignOutCancelledOrDismissedDoesNothing) {
  // Three ways out: the Cancel button, a click near the route's top-left corner, and the stack's
  // back handling. In each, sign-out never runs, the task yields false and both pages stay.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    SignOutProbe probe;
    auto task = confirmAndSignOut(stack->top(), [&probe] { return fakeSignOut(&probe); });
    ui::ModalRoute* route = ui::ModalRoute::topmost(window);
    ASSERT_NE(route, nullptr);
    if (way == 0) dialogButton(QStringLiteral("Cancel"))->click();
    if (way == 1) QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
    if (way == 2) stack->handleBack();
    EXPECT_FALSE(test::await(std::move(task)));
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(stack->count(), 2);
  }
}

TEST_F(WithWindow, FailedSignOutKeepsThePagesAndSaysSo) {
  SignOutProbe probe;
  probe.fail = true;
  auto task = confirmAndSignOut(stack->top(), [&probe] { return fakeSignOut(&probe); });
  // A failed sign-out makes the task yield false, keeps both pages and shows a red toast naming
  // the error code and message.
  dialogButton(QStringLiteral("Sign out"))->click();
  EXPECT_FALSE(test::await(std::move(task)));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(stack->count(), 2);
  auto* host = ui::SnackBarHost::of(window);
  ASSERT_NE(host->current(), nullptr);
  EXPECT_EQ(host->currentBackground(), kRed);
  EXPECT_EQ(host->current()->findChild<QLabel*>(QStringLiteral("message"))->text(),
            QStringLiteral("Sign out failed: [unavailable] offline"));
}

TEST(LoadingView, ReducedMotionShowsEverythingAtOnceWithoutBreathing) {
  // With reduced motion the view starts without breathing and its entrance is already complete;
  // otherwise it breathes and the entrance rises to 1.
  for (bool reduced : {true, false}) {
    SCOPED_TRACE(reduced);
    ui::Motion::setReduced(reduced);
    LoadingView view(QStringLiteral("Signing you in…"));
    view.resize(300, 300);
    view.show();
    ASSERT_TRUE(test::runUntil([&] { return view.isStarted(); }));
    EXPECT_EQ(view.isBreathing(), !reduced);
    if (reduced) {
      EXPECT_DOUBLE_EQ(view.entrance(), 1.0);
    } else {
      EXPECT_TRUE(test::runUntil([&] { return view.entrance() >= 1.0; }));
    }
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Signing you in…"));
  }
  // Reset before the default check so later tests see the normal motion setting.
  ui::Motion::resetReduced();
  EXPECT_EQ(LoadingView().accessibleName(), QStringLiteral("Loading"));
}

TEST(Skeleton, BoxesPulseBetweenTheirOpacitiesAndListsHoldTheirCards) {
  ui::Motion::setReduced(false);
  SkeletonBox box(120, 16);
  // 8.0 is half the 16 height given.
  EXPECT_DOUBLE_EQ(box.radius(), 8.0);
  box.show();
  EXPECT_TRUE(box.isPulsing());
  // lo and hi start at opposite ends so the first sample sets both; the predicate never returns
  // true, so sampling runs until the 700 limit.
  double lo = 1, hi = 0;
  test::runUntil([&] {
    lo = std::min(lo, box.opacity());
    hi = std::max(hi, box.opacity());
    return false;
  }, 700);
  EXPECT_GE(lo, 0.35 - 1e-9);
  EXPECT_LE(hi, 0.75 + 1e-9);
  EXPECT_GT(hi - lo, 0.2) << "it visibly pulses";
  ui::Motion::resetReduced();

  SkeletonList list(4);
  // Four cards and 16 boxes, so each card holds four SkeletonBox children.
  EXPECT_EQ(list.findChildren<QWidget*>(QStringLiteral("skeletonCard")).size(), 4);
  EXPECT_EQ(list.findChildren<SkeletonBox*>().size(), 16);
}

TEST(EmptyState, RetryAndExtraButtonsAppearOnlyWhenGiven) {
  int retries = 0;
  // Created without a parent; the state puts it among its own widgets, which gives it a parent
  // that owns it.
  auto* extra = new QPushButton(QStringLiteral("Sign out"));
  EmptyState full(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load"), QStringLiteral("Check the connection."),
                  [&retries] { ++retries; }, extra);
  auto* retry = full.findChild<QPushButton*>(QStringLiteral("retry"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), QStringLiteral("Retry"));
  retry->click();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(extra->parentWidget() != nullptr, true);
  EXPECT_NE(full.findChild<QLabel*>(QStringLiteral("message")), nullptr);

  // With only an icon and a title there is no button of any kind and no message label.
  EmptyState bare(QStringLiteral("inbox"), QStringLiteral("Nothing here"));
  EXPECT_EQ(bare.findChild<QPushButton*>(), nullptr);
  EXPECT_EQ(bare.findChild<QLabel*>(QStringLiteral("message")), nullptr);
}

// Cards show outline icons from the packaged outline set: each icon a card uses has its
// outline drawing in the asset folder, drawn in the colour asked for; an icon without one
// keeps the font's drawing.
TEST(AppTheme, CardIconsAreOutlinesFromTheAssetFolder) {
  const QString assets = AppTheme::assetDir();
  if (!QFile::exists(assets + QStringLiteral("/icons/bi"))) GTEST_SKIP() << "no asset folder at " << assets.toStdString();
  const QString before = ui::Icons::svgFolder();
  // Points icon lookup at the asset folder; the earlier svg folder is put back at the end so other
  // tests keep their icons.
  AppTheme::useIconAssets(assets);
  // Each pair maps a font icon name to its outline file under icons/, without the .svg extension.
  const std::pair<const char*, const char*> cards[] = {
      {"groups", "bi/people"},          {"assignment", "bi/clipboard"},     {"timer", "bi/stopwatch"},
      {"task_alt", "bi/check2-circle"}, {"hourglass_top", "bi/hourglass"},  {"verified", "bi/patch-check"},
      {"checklist", "bi/list-check"},   {"trending_up", "bi/graph-up-arrow"}, {"gps_fixed", "bi/bullseye"},
      {"quiz", "bi/question-circle"},   {"check", "bi/check-lg"},           {"close", "bi/x-lg"},
      {"payments", "bi/cash-stack"},    {"block", "bi/slash-circle"},       {"delete_sweep", "bi/trash"},
      {"person_add", "bi/person-plus"}, {"card_giftcard", "bi/gift"},       {"add_circle_outline", "bi/plus-circle"},
      {"contacts", "bi/person-vcard"},  {"insights", "bi/graph-up"},        {"check_circle", "bi/check-circle"},
      {"auto_stories", "bi/book"},      {"view_week", "bi/layout-three-columns"}, {"history_edu", "bi/clock-history"},
      {"event_available", "bi/calendar-check"}, {"school", "bi/mortarboard"}, {"description", "bi/file-earmark-text"},
      {"subject", "bi/journal-text"},   {"menu_book", "bi/book-half"},      {"calculate", "bi/calculator"},
      {"psychology", "bi/lightbulb"},   {"translate", "bi/translate"},      {"category", "bi/tags"},
      {"edit_note", "bi/pencil-square"}, {"grid_view", "bi/grid"},          {"assessment", "bi/bar-chart"},
      {"schedule", "bi/clock"},         {"grade", "bi/star"},               {"flag", "bi/flag"},
      {"remove_circle_outline", "bi/dash-circle"}, {"repeat_one", "bi/arrow-repeat"}, {"sell", "bi/tag"},
      {"event_busy", "bi/calendar-x"},  {"shield", "bi/shield"},
  };
  const QColor green(0x16, 0xA3, 0x4A);
  for (const auto& [name, outline] : cards) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ui::Icons::outlined(QString::fromLatin1(name)), QString::fromLatin1(outline));
    EXPECT_TRUE(QFile::exists(assets + QStringLiteral("/icons/") + QString::fromLatin1(outline) + QStringLiteral(".svg")));
    const QImage drawn = ui::Icons::pixmap(ui::Icons::outlined(QString::fromLatin1(name)), 24, green)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    // An icon passes when it has more than 8 nearly opaque pixels (alpha above 200) and each of
    // them is within 8 of green in every channel.
    int inked = 0;
    int offColour = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x)
        if (qAlpha(drawn.pixel(x, y)) > 200) {
          ++inked;
          const QColor c = QColor::fromRgba(drawn.pixel(x, y));
          offColour += std::abs(c.red() - green.red()) > 8 || std::abs(c.green() - green.green()) > 8 ||
                       std::abs(c.blue() - green.blue()) > 8;
        }
    EXPECT_GT(inked, 8);
    EXPECT_EQ(offColour, 0);
  }
  EXPECT_EQ(ui::Icons::outlined(QStringLiteral("refresh")), QStringLiteral("refresh"));
  ui::Icons::setSvgFolder(before);
}

// Start-up adds the fonts on a worker thread and decodes the logo on another while it opens
// the store; the UI thread then finds both as if it had done the work itself.
TEST(AppTheme, FontsAddedOnAWorkerAndThePreloadedLogoServeTheUiThread) {
  const QString assets = AppTheme::assetDir();
  if (!QFile::exists(AppTheme::logoPath())) GTEST_SKIP() << "no asset folder at " << assets.toStdString();
  // addFonts runs on another thread while preloadLogo runs here; get() waits for it and must
  // report at least 3 fonts, one for each family checked next.
  std::future<int> fonts = std::async(std::launch::async, [assets] { return AppTheme::addFonts(assets); });
  AppTheme::preloadLogo();
  EXPECT_GE(fonts.get(), 3);
  const QStringList families = QFontDatabase::families();
  for (const char* family : {"Inter", "Material Icons", "JetBrains Mono"})
    EXPECT_TRUE(families.contains(QString::fromLatin1(family))) << family;
  const QImage logo = AppTheme::logo();
  ASSERT_FALSE(logo.isNull());
  EXPECT_EQ(logo, QImage(AppTheme::logoPath()));
  EXPECT_EQ(AppTheme::logo().constBits(), logo.constBits());  // decoded once, shared
}

TEST(AppTheme, StaysLightWithItsColoursFontsAndShapes) {
  EXPECT_GE(AppTheme::registerFonts(), 3);
  const QStringList families = QFontDatabase::families();
  EXPECT_TRUE(families.contains(QStringLiteral("Inter")));
  EXPECT_TRUE(families.contains(QStringLiteral("Material Icons")));
  EXPECT_TRUE(families.contains(QStringLiteral("JetBrains Mono")));

  // A dark palette already in place (a dark desktop) does not survive applying the theme.
  QPalette dark;
  dark.setColor(QPalette::Window, Qt::black);
  qApp->setPalette(dark);
  AppTheme::light().apply(*qApp);
  EXPECT_EQ(qApp->palette().color(QPalette::Window), QColor(0xFA, 0xFA, 0xFA));
  EXPECT_EQ(qApp->palette().color(QPalette::Highlight), kBlue);
  EXPECT_EQ(qApp->font().family(), QStringLiteral("Inter"));
  // The style sheet carries the 12px radius that AppShapes::md also holds.
  EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("border-radius: 12px")));

  const auto& c = AppTheme::light().colors();
  EXPECT_EQ(c.primary, kBlue);
  EXPECT_EQ(c.scrim, QColor(0, 0, 0, 0x8A));
  EXPECT_EQ(c.inversePrimary, QColor(0x5B, 0xA8, 0xFF));
  EXPECT_EQ(c.surfaceContainerLow, QColor(0xFA, 0xFA, 0xFA));

  struct StyleCase {
    TextStyle style;
    int weight;
    double spacing;
    QColor color;
  };
  // Display and headline styles use the dark navy instead of onSurface, titles use onSurface and
  // labelSmall uses primary; letter spacing is negative for the large styles and positive for the
  // small ones.
  const StyleCase styles[] = {
      {TextStyle::displaySmall, 800, -1.0, QColor(0x0B, 0x1E, 0x54)},
      {TextStyle::headlineMedium, 800, -0.5, QColor(0x0B, 0x1E, 0x54)},
      {TextStyle::headlineSmall, 700, -0.3, QColor(0x0B, 0x1E, 0x54)},
      {TextStyle::titleLarge, 700, -0.2, c.onSurface},
      {TextStyle::titleMedium, 600, 0.15, c.onSurface},
      {TextStyle::labelSmall, 700, 1.2, kBlue},
  };
  for (const auto& s : styles) {
    const TextStyleSpec spec = AppTheme::light().spec(s.style);
    EXPECT_EQ(spec.weight, s.weight);
    EXPECT_DOUBLE_EQ(spec.letterSpacing, s.spacing);
    EXPECT_EQ(spec.color, s.color);
    EXPECT_EQ(AppTheme::light().font(s.style).family(), QStringLiteral("Inter"));
  }
  EXPECT_EQ((std::array{AppShapes::xs, AppShapes::sm, AppShapes::md, AppShapes::lg, AppShapes::xl, AppShapes::full}),
            (std::array{4, 8, 12, 16, 28, 999}));
}

}  // namespace
