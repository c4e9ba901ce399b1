/*
 * Checks the shared UI kit piece by piece: width breakpoints and their observer, the max-width
 * box, the flow and aspect-grid layouts, the HTTPS-only image cache and its image view, QR
 * encoding, SVG rendering with a colour override, reduced motion, the fixed clock, lifecycle
 * mapping, full screen, font and SVG icons, the keyboard focus ring and the fitting of button
 * icons. Most tests build their own widgets on the stack and check geometry, pixels or emitted
 * signals directly. Motion, Clock, Icons and AppLifecycle are reached through static or
 * single-instance calls, so tests that change them set them back at their end, leaving defaults
 * for the tests after them.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "platform/base/errors.h"
#include "platform/ui/animation_clock.h"
#include "platform/ui/button_icons.h"
#include "platform/ui/drawn_icon.h"
#include "platform/ui/focus_ring.h"
#include "platform/ui/aspect_grid_layout.h"
#include "platform/ui/flow_layout.h"
#include "platform/ui/full_screen.h"
#include "platform/ui/icons.h"
#include "platform/ui/lifecycle.h"
#include "platform/ui/motion.h"
#include "platform/ui/network_image.h"
#include "platform/ui/qr_view.h"
#include "platform/ui/responsive.h"
#include "platform/ui/svg_picture.h"
#include "tests/support/test_support.h"

using namespace zel;
using namespace zel::ui;

namespace {

// The table pins both edges of each class: 599 is still compact and 600 medium, and 1024 is still
// medium while 1025 is expanded.
TEST(Breakpoints, WidthClassesSwitchAt600AndAbove1024) {
  const std::pair<int, WidthClass> cases[] = {
      {0, WidthClass::compact},    {599, WidthClass::compact},  {600, WidthClass::medium},
      {1024, WidthClass::medium},  {1025, WidthClass::expanded}, {1600, WidthClass::expanded},
  };
  for (const auto& [width, expected] : cases) EXPECT_EQ(widthClassFor(width), expected) << width;
}

TEST(Breakpoints, ObserverReportsOnlyCrossings) {
  QWidget window;
  window.resize(599, 400);
  window.show();
  // The observer is made while the window is 599 wide, so it starts at compact; of the resizes,
  // only 600 (medium), 1025 (expanded) and 599 (compact) cross a boundary, which gives the three
  // signals.
  BreakpointObserver observer(&window);
  QSignalSpy spy(&observer, &BreakpointObserver::changed);
  for (int w : {590, 600, 800, 1024, 1025, 1300, 599}) window.resize(w, 400);
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(0).at(0).value<WidthClass>(), WidthClass::medium);
  EXPECT_EQ(spy.at(1).at(0).value<WidthClass>(), WidthClass::expanded);
  EXPECT_EQ(spy.at(2).at(0).value<WidthClass>(), WidthClass::compact);
}

TEST(MaxWidthBox, CentresItsChildAtMostMaxWide) {
  auto* child = new QLabel("content");
  MaxWidthBox box(child, 1200);
  box.resize(1500, 300);
  box.show();
  // At 1500 wide the 1200-wide child is centred with (1500 − 1200) / 2 = 150 on the left; at 900,
  // below the maximum, it fills the whole width.
  EXPECT_EQ(child->geometry(), QRect(150, 0, 1200, 300));
  box.resize(900, 300);
  EXPECT_EQ(child->geometry(), QRect(0, 0, 900, 300));
}

TEST(FlowLayout, WrapsWhenTheLineIsFull) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 8, 6);
  for (int i = 0; i < 5; ++i) {
    auto* w = new QWidget;
    w->setFixedSize(100, 20);
    flow->addWidget(w);
  }
  host.resize(330, 200);  // three per line: 100 + 8 + 100 + 8 + 100 = 316
  host.show();
  // setGeometry is called directly so the item positions are computed now instead of on a later
  // layout request.
  flow->setGeometry(host.rect());
  // The third item starts at 100 + 8 + 100 + 8 = 216; the fourth no longer fits in 330 and wraps
  // to y = 20 + 6 = 26, so two lines need 20 + 6 + 20 = 46. At 1000, all five need 5 × 100 + 4 × 8
  // = 532 and fit on one 20-high line.
  EXPECT_EQ(flow->itemAt(2)->geometry().topLeft(), QPoint(216, 0));
  EXPECT_EQ(flow->itemAt(3)->geometry().topLeft(), QPoint(0, 26));
  EXPECT_EQ(flow->heightForWidth(330), 46);
  EXPECT_EQ(flow->heightForWidth(1000), 20);
}

TEST(AspectGridLayout, CellsShareTheWidthAndKeepTheirRatio) {
  struct Case {
    int columns;
    double ratio;
    int width;
    QSize cell;
    int height6;  // for six items
  };
  const Case cases[] = {
      {3, 1.4, 1000, QSize(325, 232), 232 * 2 + 12},
      {2, 1.0, 640, QSize(314, 314), 314 * 3 + 24},
  };
  for (const Case& c : cases) {
    QWidget host;
    auto* grid = new AspectGridLayout(c.columns, c.ratio, 12, &host);
    for (int i = 0; i < 6; ++i) grid->addWidget(new QWidget);
    EXPECT_EQ(grid->cellSize(c.width), c.cell);
    EXPECT_EQ(grid->heightForWidth(c.width), c.height6);
    grid->setGeometry(QRect(0, 0, c.width, c.height6));
    // The last column ends at the right edge.
    EXPECT_EQ(grid->itemAt(c.columns - 1)->geometry().right(), c.width - 1);
  }
}

TEST(ImageCache, RefusesEveryAddressButHttpsBeforeAnyRequest) {
  QTemporaryDir dir;
  ImageCache cache(dir.path());
  // Refused: plain http, file, data, ftp, https without a host, a relative path, an upper-case
  // HTTP scheme and the empty address.
  const char* refused[] = {"http://example.com/a.png", "file:///etc/passwd", "data:image/png;base64,AAAA",
                           "ftp://example.com/a.png",  "https:///no-host.png", "a.png",
                           "HTTP://example.com/a.png", ""};
  for (const char* address : refused) {
    SCOPED_TRACE(address);
    const QUrl url(QString::fromLatin1(address));
    EXPECT_FALSE(ImageCache::isAllowed(url));
    // The load must fail with a CloudException coded "invalid-argument"; a result reaching the
    // next line counts as a failure, and any other exception type escapes the catch and fails the
    // test.
    try {
      test::await(cache.load(url));
      ADD_FAILURE() << "loaded a refused address";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), QStringLiteral("invalid-argument"));
    }
  }
  // The empty directory shows that no refused address left a cache file behind.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "nothing was written";
  EXPECT_TRUE(ImageCache::isAllowed(QUrl(QStringLiteral("https://res.example.com/q/1.png"))));
}

TEST(ImageCache, CacheFilesAreNamedByTheSha256OfTheAddress) {
  QTemporaryDir dir;
  ImageCache cache(dir.path());
  // The "../.." and the query check that the file name comes only from hashing the whole address:
  // hex SHA-256 of its fully encoded form, placed directly in the cache directory whatever the
  // path holds.
  const QUrl url(QStringLiteral("https://example.com/../../etc/x.png?a=1"));
  const QString expected = QString::fromLatin1(
      QCryptographicHash::hash(url.toString(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(ImageCache::cacheKey(url), expected);
  EXPECT_EQ(QFileInfo(cache.pathFor(url)).fileName(), expected);
  EXPECT_EQ(QFileInfo(cache.pathFor(url)).absolutePath(), QDir(dir.path()).absolutePath());
}

TEST(ImageCache, ACachedImageLoadsWithoutTheNetwork) {
  QTemporaryDir dir;
  ImageCache cache(dir.path());
  // An address that cannot resolve: only the cache can answer it.
  const QUrl url(QStringLiteral("https://cache-only.invalid/question.png"));
  QImage red(8, 6, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(cache.pathFor(url), "PNG"));
  const QImage loaded = test::await(cache.load(url));
  EXPECT_EQ(loaded.size(), QSize(8, 6));
  EXPECT_EQ(QColor(loaded.pixel(3, 3)), QColor(Qt::red));

  NetworkImage view(nullptr, &cache);
  view.resize(40, 30);
  view.setUrl(url);
  EXPECT_TRUE(test::runUntil([&] { return view.state() == NetworkImage::State::loaded; }));
  // A plain-http address makes the view end in the failed state.
  view.setUrl(QUrl(QStringLiteral("http://example.com/x.png")));
  EXPECT_TRUE(test::runUntil([&] { return view.state() == NetworkImage::State::failed; }));
}

TEST(QrCode, RendersCodesThatReadBackAsTheirText) {
  const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  // A payment-style URI, plain text and text outside Latin-1 (a rupee sign and a dash) cover
  // several kinds of input.
  const QString texts[] = {
      QStringLiteral("upi://pay?pa=zelvano@upi&pn=Zelvano%20Exams&am=499&cu=INR&tn=ZLV-0042"),
      QStringLiteral("HELLO 123"),
      QStringLiteral("Fee ₹499 — Zelvano"),
  };
  QTemporaryDir dir;
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    auto code = QrCode::encode(text);
    ASSERT_TRUE(code.has_value());
    // For example, version 1 is 21 modules wide and version 2 is 25.
    EXPECT_EQ((code->size - 17) % 4, 0) << "a QR side is 17 + 4 x version modules";
    const QImage image = code->toImage(6);
    // toImage(6) draws each module as 6 pixels, with a 4-module quiet zone on each side: a
    // 21-module code gives (21 + 8) × 6 = 174.
    EXPECT_EQ(image.width(), (code->size + 8) * 6);
    // The finder pattern's corner module is dark, the quiet zone light.
    EXPECT_EQ(QColor(image.pixel(4 * 6 + 1, 4 * 6 + 1)), QColor(Qt::black));
    EXPECT_EQ(QColor(image.pixel(1, 1)), QColor(Qt::white));
    // Without zbarimg the drawing checks still run for every text and only the decoding is
    // skipped; the skip is reported after the loop so nothing before it is lost.
    if (zbar.isEmpty()) continue;
    const QString path = dir.filePath(QStringLiteral("code.png"));
    ASSERT_TRUE(image.save(path));
    QProcess p;
    p.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    ASSERT_TRUE(p.waitForFinished(test::kHangGuardMs));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), text);
  }
  if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg not installed: decoding not checked";
}

TEST(QrCode, TextTooLongForAnyVersionGivesNoCode) {
  // 5000 bytes is more than any QR version holds, so encoding gives no value, and the view built
  // from the same text has no code either.
  EXPECT_FALSE(QrCode::encode(QString(5000, QLatin1Char('x'))).has_value());
  QrView view(QString(5000, QLatin1Char('x')));
  EXPECT_FALSE(view.code().has_value());
  view.resize(100, 100);
  // The view must still paint something, a blank box, rather than give a null grab.
  EXPECT_FALSE(view.grab().isNull()) << "draws a blank box instead of failing";
}

TEST(SvgPicture, ColourOverrideRepaintsTheShapeAndKeepsTransparency) {
  const QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">
      <rect x="0" y="0" width="5" height="10" fill="#ff0000"/></svg>)";
  // The 10×10 viewBox is drawn at 20×20, so the red rect covers x 0..9; (4, 10) is inside it and
  // (15, 10) is in the empty half.
  const QImage plain = renderSvg(svg, QSize(20, 20));
  const QImage blue = renderSvg(svg, QSize(20, 20), QColor(0x1E, 0x5B, 0xD6));
  ASSERT_FALSE(plain.isNull());
  EXPECT_EQ(QColor(plain.pixel(4, 10)), QColor(Qt::red));
  EXPECT_EQ(QColor(blue.pixel(4, 10)).rgb(), QColor(0x1E, 0x5B, 0xD6).rgb());
  EXPECT_EQ(qAlpha(blue.pixel(15, 10)), 0) << "the empty half stays transparent";
  // Input that does not parse as SVG gives a null image.
  EXPECT_TRUE(renderSvg("<not svg", QSize(20, 20)).isNull());
}

TEST(Motion, ReducedMotionKeepsClocksAtRest) {
  // Reduced motion is process-wide: a clock started while it is on stays at its rest value and
  // does not run, and Motion::duration returns 0; once it is off, the same clock runs.
  // resetReduced puts the default back for later tests.
  Motion::setReduced(true);
  AnimationClock clock(100, true);
  clock.setRestValue(0.25);
  clock.start();
  EXPECT_FALSE(clock.isRunning());
  EXPECT_DOUBLE_EQ(clock.value(), 0.25);
  EXPECT_EQ(Motion::duration(300), 0);
  Motion::setReduced(false);
  clock.start();
  EXPECT_TRUE(clock.isRunning());
  EXPECT_EQ(Motion::duration(300), 300);
  Motion::resetReduced();
}

TEST(Clock, AFixedInstantHoldsUntilReset) {
  // While fixed, Clock::now returns exactly this instant; after reset it reads the real time,
  // which lies after it.
  const QDateTime at(QDate(2025, 3, 5), QTime(10, 30), Qt::UTC);
  Clock::setFixed(at);
  EXPECT_EQ(Clock::now(), at);
  Clock::reset();
  EXPECT_GT(Clock::now(), at);
}

TEST(Lifecycle, PlatformStatesMapToResumedInactiveHidden) {
  // Both hidden and suspended fold into LifecycleState::hidden.
  EXPECT_EQ(AppLifecycle::fromQt(Qt::ApplicationActive), LifecycleState::resumed);
  EXPECT_EQ(AppLifecycle::fromQt(Qt::ApplicationInactive), LifecycleState::inactive);
  EXPECT_EQ(AppLifecycle::fromQt(Qt::ApplicationHidden), LifecycleState::hidden);
  EXPECT_EQ(AppLifecycle::fromQt(Qt::ApplicationSuspended), LifecycleState::hidden);
  auto& life = AppLifecycle::instance();
  // The state is set to resumed before the spy exists, so the start is known and not counted; the
  // repeated inactive emits nothing, leaving inactive, hidden, resumed, with hidden at index 1.
  life.simulate(LifecycleState::resumed);
  QSignalSpy spy(&life, &AppLifecycle::stateChanged);
  life.simulate(LifecycleState::inactive);
  life.simulate(LifecycleState::inactive);  // no change, no event
  life.simulate(LifecycleState::hidden);
  life.simulate(LifecycleState::resumed);
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(1).at(0).value<LifecycleState>(), LifecycleState::hidden);
}

TEST(FullScreen, EnterAndLeaveRestoreThePreviousWindowState) {
  QWidget window;
  QLabel* inner = new QLabel("x", &window);
  // Starting maximised gives leave something other than a normal window to restore; enter is
  // handed a child and acts on the window that holds it.
  window.setWindowState(Qt::WindowMaximized);
  FullScreen::enter(inner);
  EXPECT_TRUE(FullScreen::isActive(&window));
  EXPECT_TRUE(window.windowState() & Qt::WindowFullScreen);
  // A second enter must not record the full-screen state as the one to go back to, or leave would
  // stay full screen.
  FullScreen::enter(inner);  // twice is once
  FullScreen::leave(inner);
  EXPECT_FALSE(FullScreen::isActive(&window));
  EXPECT_EQ(window.windowState(), Qt::WindowMaximized);
}

TEST(Icons, KnownNamesMapToCodePointsAndOthersFallBackToLigatures) {
  // Known names map to single private-use code points; unknown names come back as the name itself,
  // for the font's ligatures to draw.
  EXPECT_EQ(Icons::glyph(QStringLiteral("refresh")), QString(QChar(0xe5d5)));
  EXPECT_EQ(Icons::glyph(QStringLiteral("check_circle_outline")), QString(QChar(0xe92d)));
  EXPECT_EQ(Icons::glyph(QStringLiteral("some_new_icon")), QStringLiteral("some_new_icon"));
  EXPECT_EQ(Icons::pixmap(QStringLiteral("info"), 20, Qt::black).size(), QSize(20, 20));
}

// Known icons are drawn from the font file itself rather than found by family; both ways must
// give the same pixels at every size and scale, and a file that cannot be read leaves the
// family to draw.
TEST(Icons, DrawingFromTheFontFileMatchesTheFamily) {
  const QString file =
      QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
  // The test needs the icon font installed at this path and skips when it is missing.
  if (!QFile::exists(file)) GTEST_SKIP() << "no icon font at " << file.toStdString();
  ASSERT_GE(QFontDatabase::addApplicationFont(file), 0);
  const QColor blue(0x1E, 0x5B, 0xD6);
  struct Case {
    const char* name;
    int size;
    qreal dpr;
  };
  const Case cases[] = {{"login", 20, 1.0},       {"login", 20, 2.0},         {"verified_user", 16, 1.0},
                        {"mail_outline", 20, 2.0}, {"error_outline", 24, 1.0}, {"content_paste", 18, 2.0},
                        {"arrow_back", 24, 1.0},   {"school", 40, 1.0}};
  for (const Case& c : cases) {
    // An empty font file means drawing by family; then the real file is used, then a path that
    // cannot be read, which must fall back to the family.
    Icons::setFontFile(QString());
    const QImage byFamily = Icons::pixmap(QString::fromLatin1(c.name), c.size, blue, c.dpr).toImage();
    Icons::setFontFile(file);
    const QImage byFile = Icons::pixmap(QString::fromLatin1(c.name), c.size, blue, c.dpr).toImage();
    Icons::setFontFile(QStringLiteral("/nonexistent/icons.ttf"));
    const QImage unreadable = Icons::pixmap(QString::fromLatin1(c.name), c.size, blue, c.dpr).toImage();
    EXPECT_EQ(byFile, byFamily) << c.name << " at " << c.size << " x" << c.dpr;
    EXPECT_EQ(unreadable, byFamily) << c.name;
    // Counting pixels with any alpha keeps a blank picture from passing the equality checks; more
    // inked pixels than the width is the least a drawn glyph must give.
    int inked = 0;
    for (int y = 0; y < byFile.height(); ++y)
      for (int x = 0; x < byFile.width(); ++x) inked += qAlpha(byFile.pixel(x, y)) > 0;
    EXPECT_GT(inked, byFile.width()) << c.name << " drew nothing";
  }
  // Drawing by family is restored for later tests.
  Icons::setFontFile(QString());
}

// An icon asked for a box smaller than its own size (a 20-pixel icon in a 16-pixel button slot)
// is the whole icon made smaller: the same picture as the icon drawn at 16. Drawn through a
// scaled painter, the glyph kept its full size and lost its right and bottom edges.
TEST(Icons, AnIconForASmallerBoxIsTheWholeIconSmaller) {
  const QString file =
      QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
  if (!QFile::exists(file)) GTEST_SKIP() << "no icon font at " << file.toStdString();
  Icons::setFontFile(file);
  const QColor blue(0x1E, 0x5B, 0xD6);
  for (const char* name : {"login", "done_all", "logout"}) {
    // 20 pixels at ratio 0.8 give a 16×16 device-pixel pixmap; setting its ratio to 1 below gives
    // both images the same ratio before they are compared.
    QImage shrunk = Icons::pixmap(QString::fromLatin1(name), 20, blue, 0.8).toImage();
    const QImage direct = Icons::pixmap(QString::fromLatin1(name), 16, blue, 1.0).toImage();
    EXPECT_EQ(shrunk.size(), QSize(16, 16)) << name;
    shrunk.setDevicePixelRatio(1.0);
    EXPECT_EQ(shrunk, direct) << name;
  }
  Icons::setFontFile(QString());
}

// Outline / filled pairs come from one-colour SVG files: the outline covers less of its box
// than the filled drawing, both take the colour asked for, and a missing file draws nothing.
TEST(Icons, SvgIconsTakeTheirColourAndAMissingOneDrawsNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir(dir.path()).mkpath("set");
  // fill="currentColor" lets the requested colour replace the drawing's own; an ASSERT inside the
  // lambda only returns from the lambda.
  auto write = [&](const char* name, const char* body) {
    QFile f(dir.path() + "/set/" + name + ".svg");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\" fill=\"currentColor\">") + body +
            "</svg>");
  };
  // The even-odd ring covers the 14×14 outer square minus the 10×10 inner one, 196 − 100 = 96
  // units against the filled square's 196, and 196 > 2 × 96 is why filled must be more than twice
  // the outline.
  write("box", "<path d=\"M1 1h14v14H1z M3 3v10h10V3z\" fill-rule=\"evenodd\"/>");
  write("box-fill", "<path d=\"M1 1h14v14H1z\"/>");
  const QString before = Icons::svgFolder();
  Icons::setSvgFolder(dir.path());
  // Only strongly opaque pixels (alpha > 200) are counted, so anti-aliased edges are ignored and
  // the colour kept comes from a solid pixel.
  auto inked = [](const QImage& img, QRgb* colour) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (qAlpha(img.pixel(x, y)) > 200) {
          ++n;
          *colour = img.pixel(x, y);
        }
    return n;
  };
  QRgb colour = 0;
  const QColor red(0xDC, 0x26, 0x26);
  const int outline = inked(Icons::pixmap("set/box", 24, red).toImage(), &colour);
  EXPECT_EQ(QColor(colour).rgb(), red.rgb());
  const int filled = inked(Icons::pixmap("set/box-fill", 24, red).toImage(), &colour);
  EXPECT_GT(outline, 0);
  EXPECT_GT(filled, outline * 2);
  // A name under the SVG folder ("set/box") counts as an SVG icon, and a font icon name such as
  // "home" does not.
  EXPECT_TRUE(Icons::isSvg("set/box"));
  EXPECT_FALSE(Icons::isSvg("home"));
  EXPECT_EQ(inked(Icons::pixmap("set/missing", 24, red).toImage(), &colour), 0);
  // The previous SVG folder is put back for later tests.
  Icons::setSvgFolder(before);
}

}  // namespace

// The keyboard focus ring: around a button reached with Tab, never after a click, never
// around a text field (its border shows the focus), and gone with the focus.
TEST(FocusRing, ShowsWhereTheKeyboardIsAndOnlyThere) {
  // The ring is installed on the whole application in this colour; the pointer returned is what
  // the test asks for the current target and the ring widget.
  zel::ui::FocusRing* ring = zel::ui::FocusRing::install(*qApp, QColor(0x1E, 0x5B, 0xD6));
  QWidget window;
  auto* col = new QVBoxLayout(&window);
  auto* field = new QLineEdit;
  auto* first = new QPushButton(QStringLiteral("First"));
  auto* second = new QPushButton(QStringLiteral("Second"));
  // StrongFocus makes Tab stop on both buttons whatever the style's default policy.
  first->setFocusPolicy(Qt::StrongFocus);
  second->setFocusPolicy(Qt::StrongFocus);
  col->addWidget(field);
  col->addWidget(first);
  col->addWidget(second);
  window.show();
  window.activateWindow();
  // Key clicks and focus changes need the window to be active first.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Focus given with OtherFocusReason, not from the keyboard, so the field starts focused without
  // counting as keyboard navigation.
  field->setFocus(Qt::OtherFocusReason);

  QTest::keyClick(field, Qt::Key_Tab);
  ASSERT_TRUE(first->hasFocus());
  ASSERT_EQ(ring->target(), first);
  ASSERT_TRUE(ring->ringWidget() && ring->ringWidget()->isVisible());
  // The ring lies kWidth + kGap outside the button on every side, in the same coordinates as the
  // button's geometry.
  const int out = zel::ui::FocusRing::kWidth + zel::ui::FocusRing::kGap;
  EXPECT_EQ(ring->ringWidget()->geometry(), first->geometry().adjusted(-out, -out, out, out));

  QTest::keyClick(first, Qt::Key_Tab);
  EXPECT_EQ(ring->target(), second);
  QTest::keyClick(second, Qt::Key_Backtab);
  EXPECT_EQ(ring->target(), first);

  // A field reached from the keyboard shows its own border, not the ring.
  QTest::keyClick(first, Qt::Key_Backtab);
  ASSERT_TRUE(field->hasFocus());
  EXPECT_EQ(ring->target(), nullptr);
  EXPECT_FALSE(ring->ringWidget()->isVisible());

  // A click focuses without a ring.
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_EQ(ring->target(), nullptr);
  EXPECT_FALSE(ring->ringWidget()->isVisible());

  // Focus a page gives its first control after a click (as when a clicked button opens a
  // page) shows no ring; the same after a key does.
  first->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(ring->target(), nullptr);
  QTest::keyClick(first, Qt::Key_Shift);
  second->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(ring->target(), second);
}

namespace {

// A 20-pixel icon that is one solid red square, drawn at whatever ratio it is asked for.
QIcon redSquare(int side = 20) {
  // drawnIcon draws pixels for whatever ratio it is asked for; at ratio 2 this gives a 40×40
  // pixmap that is still 20×20 logical.
  return drawnIcon(QSize(side, side), [side](qreal ratio) {
    QPixmap p(QSize(side, side) * ratio);
    p.fill(QColor(255, 0, 0));
    p.setDevicePixelRatio(ratio);
    return p;
  });
}

// The first and last columns of `image` holding a pixel `test` accepts (-1 when none).
std::pair<int, int> columnsWith(const QImage& image, const std::function<bool(QColor)>& test) {
  // Columns are scanned left to right, and each column stops at its first match, since one match
  // is enough to count it.
  int first = -1, last = -1;
  for (int x = 0; x < image.width(); ++x)
    for (int y = 0; y < image.height(); ++y)
      if (test(image.pixelColor(x, y))) {
        if (first < 0) first = x;
        last = x;
        break;
      }
  return {first, last};
}

}  // namespace

// A button shows its icon at the icon's own size (not Qt's 16-pixel slot) unless it asked for a
// size itself, and a label beside the icon starts ButtonIcons::kGap pixels after the glyph; an
// icon changed later (a flag that turns) is fitted the same and the button does not grow.
TEST(ButtonIcons, IconsShowAtTheirSizeWithAGapBeforeTheLabel) {
  struct Case {
    const char* text;
    int asked;  // setIconSize before fitting; 0: never
    bool keep;
    QSize want;
  } cases[] = {
      {"Sign In", 0, false, {20 + ButtonIcons::kGap - 4, 20}},
      {"Submit", 22, false, {22 + ButtonIcons::kGap - 4, 22}},
      {"", 0, false, {20, 20}},
      {"Kept", 0, true, {16, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QPushButton b(QString::fromLatin1(c.text));
    b.setStyleSheet(QStringLiteral("QPushButton { color: black; background: white; border: none; padding: 4px 12px; }"));
    if (c.keep) b.setProperty("keepIconSize", true);
    b.setIcon(redSquare());
    if (c.asked) b.setIconSize(QSize(c.asked, c.asked));
    ButtonIcons::fit(&b);
    EXPECT_EQ(b.iconSize(), c.want);
    const QSize hint = b.sizeHint();
    // A new icon of the same kind: the same size, nothing added twice.
    b.setIcon(redSquare());
    ButtonIcons::fit(&b);
    ButtonIcons::fit(&b);
    EXPECT_EQ(b.iconSize(), c.want);
    EXPECT_EQ(b.sizeHint(), hint);
    // Pixel checks need a label to measure against and a fitted icon, so the empty and kept cases
    // stop here.
    if (QString::fromLatin1(c.text).isEmpty() || c.keep) continue;
    b.resize(hint);
    QImage shot(b.size(), QImage::Format_ARGB32);
    shot.fill(Qt::white);
    b.render(&shot);
    // Strong red picks out the icon and dark pixels the black label text; the red span must be as
    // wide as the icon is high, showing the glyph is drawn at its size and not stretched over the
    // wider slot.
    const auto red = columnsWith(shot, [](QColor p) { return p.red() > 200 && p.green() < 60 && p.blue() < 60; });
    const auto ink = columnsWith(shot, [](QColor p) { return p.red() < 90 && p.green() < 90 && p.blue() < 90; });
    ASSERT_GE(red.first, 0);
    ASSERT_GE(ink.first, 0);
    EXPECT_EQ(red.second - red.first + 1, c.want.height()) << "the icon is drawn at its size";
    // The space between the last red column and the first dark one must be at least kGap − 1, one
    // pixel of slack.
    EXPECT_GE(ink.first - red.second - 1, ButtonIcons::kGap - 1) << "gap between icon and label";
  }
}

// Installed on the application, the fitting happens by itself as a button is shown.
TEST(ButtonIcons, TheApplicationFilterFitsButtonsAsTheyShow) {
  // With the filter installed on the application, showing the button is enough to trigger the same
  // fitting as calling fit directly.
  ButtonIcons::install(*qApp);
  QPushButton b(QStringLiteral("Mark"));
  b.setIcon(redSquare());
  b.show();
  EXPECT_EQ(b.iconSize(), QSize(20 + ButtonIcons::kGap - 4, 20));
}
