/*
 * Turns one colour scheme into the app's look. build derives a QPalette for the active, inactive
 * and disabled groups, and a Qt style sheet whose rules match widget properties such as textStyle,
 * tone, variant, card, divider, error and busy. light() builds that once from lightScheme, and
 * apply hands the scheme, palette, style, base font and sheet to a QApplication, adding a filter
 * that rounds drop-down lists. Asset paths all derive from assetDir, which is read at each call.
 * The logo is decoded once, ahead of time on another thread or lazily on first use, through one
 * shared future.
 */
#include "app/core/theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImageReader>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QStyle>
#include <future>

#include "platform/ui/button_icons.h"
#include "platform/ui/focus_ring.h"
#include "platform/ui/font_folder.h"
#include "platform/ui/glyph_picture.h"
#include "platform/ui/icons.h"

namespace zel::app {

namespace {

// A fully opaque colour becomes "#RRGGBB" in upper case; otherwise "rgba(r, g, b, a)" with the
// alpha as QColor's integer 0–255, the form Qt style sheets accept.
QString rgba(const QColor& c, double opacity = 1.0) {
  const QColor o = ui::withOpacity(c, opacity);
  if (o.alpha() == 255) return o.name(QColor::HexRgb).toUpper();
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(o.red()).arg(o.green()).arg(o.blue()).arg(o.alpha());
}

// One row per text style, pairing it with the name used both for the "textStyle" property and in
// the sheet's selectors. styleName and build both walk this table, so a style missing here gets no
// sheet rule and reads back as "bodyMedium".
struct StyleRow {
  TextStyle style;
  const char* name;
};
constexpr StyleRow kStyleNames[] = {
    {TextStyle::displayLarge, "displayLarge"},     {TextStyle::displayMedium, "displayMedium"},
    {TextStyle::displaySmall, "displaySmall"},     {TextStyle::headlineLarge, "headlineLarge"},
    {TextStyle::headlineMedium, "headlineMedium"}, {TextStyle::headlineSmall, "headlineSmall"},
    {TextStyle::titleLarge, "titleLarge"},         {TextStyle::titleMedium, "titleMedium"},
    {TextStyle::titleSmall, "titleSmall"},         {TextStyle::bodyLarge, "bodyLarge"},
    {TextStyle::bodyMedium, "bodyMedium"},         {TextStyle::bodySmall, "bodySmall"},
    {TextStyle::labelLarge, "labelLarge"},         {TextStyle::labelMedium, "labelMedium"},
    {TextStyle::labelSmall, "labelSmall"},
};

}  // namespace

ui::ColorScheme AppTheme::lightScheme() {
  // The defaults of the kit's scheme are this theme's roles; spelled out here so the theme
  // stays the single place that decides them.
  ui::ColorScheme s;
  s.primary = QColor(0x1E, 0x5B, 0xD6);
  s.onPrimary = QColor(0xFF, 0xFF, 0xFF);
  s.primaryContainer = QColor(0xE4, 0xED, 0xFF);
  s.onPrimaryContainer = QColor(0x0B, 0x1E, 0x54);
  s.secondaryContainer = QColor(0xF4, 0xF4, 0xF5);
  s.onSecondaryContainer = QColor(0x27, 0x27, 0x2A);
  s.error = QColor(0xDC, 0x26, 0x26);
  s.errorContainer = QColor(0xFE, 0xE2, 0xE2);
  s.onErrorContainer = QColor(0x7F, 0x1D, 0x1D);
  s.surface = QColor(0xFF, 0xFF, 0xFF);
  s.onSurface = QColor(0x09, 0x09, 0x0B);
  s.onSurfaceVariant = QColor(0x71, 0x71, 0x7A);
  s.surfaceContainerLowest = QColor(0xFF, 0xFF, 0xFF);
  s.surfaceContainerLow = QColor(0xFA, 0xFA, 0xFA);
  s.surfaceContainer = QColor(0xF4, 0xF4, 0xF5);
  s.surfaceContainerHigh = QColor(0xF4, 0xF4, 0xF5);
  s.surfaceContainerHighest = QColor(0xE4, 0xE4, 0xE7);
  s.outline = QColor(0xD4, 0xD4, 0xD8);
  s.outlineVariant = QColor(0xE4, 0xE4, 0xE7);
  s.inverseSurface = QColor(0x18, 0x18, 0x1B);
  s.onInverseSurface = QColor(0xFA, 0xFA, 0xFA);
  s.inversePrimary = QColor(0x5B, 0xA8, 0xFF);
  s.scrim = QColor(0x00, 0x00, 0x00, 0x8A);
  // The tint follows the primary, so changing the primary moves both.
  s.surfaceTint = s.primary;
  s.background = QColor(0xFA, 0xFA, 0xFA);
  return s;
}

const AppTheme& AppTheme::light() {
  // A function-local static: built on the first call with thread-safe initialisation, and every
  // later call returns the same object.
  static const AppTheme theme = build(lightScheme());
  return theme;
}

// Every style has a fixed pixel size, weight and letter spacing. The display and headline styles
// take the heading colour, labelSmall takes the primary, and the rest take onSurface.
TextStyleSpec AppTheme::spec(TextStyle style) const {
  const QColor display = AppColors::navy;  // the light theme's heading colour
  const QColor body = scheme_.onSurface;
  switch (style) {
    case TextStyle::displayLarge: return {57, 400, -0.25, 64, display};
    case TextStyle::displayMedium: return {45, 400, 0, 52, display};
    case TextStyle::displaySmall: return {36, 800, -1.0, 44, display};
    case TextStyle::headlineLarge: return {32, 400, 0, 40, display};
    case TextStyle::headlineMedium: return {28, 800, -0.5, 36, display};
    case TextStyle::headlineSmall: return {24, 700, -0.3, 32, display};
    case TextStyle::titleLarge: return {22, 700, -0.2, 28, body};
    case TextStyle::titleMedium: return {16, 600, 0.15, 24, body};
    case TextStyle::titleSmall: return {14, 600, 0.1, 20, body};
    case TextStyle::bodyLarge: return {16, 400, 0.5, 24, body};
    case TextStyle::bodyMedium: return {14, 400, 0.25, 20, body};
    case TextStyle::bodySmall: return {12, 400, 0.4, 16, body};
    case TextStyle::labelLarge: return {14, 600, 0.1, 20, body};
    case TextStyle::labelMedium: return {12, 600, 0.5, 16, body};
    case TextStyle::labelSmall: return {11, 700, 1.2, 16, scheme_.primary};
  }
  // Reached only for a value outside the enumerators; it gives bodyMedium's size and weight.
  return {14, 400, 0, 20, body};
}

QFont AppTheme::font(TextStyle style) const {
  const TextStyleSpec s = spec(style);
  QFont f(QString::fromLatin1(fontFamily));
  f.setPixelSize(s.pixelSize);
  // The weights in spec are on the 100–900 scale, which QFont::Weight uses, so 800 maps straight
  // to ExtraBold.
  f.setWeight(static_cast<QFont::Weight>(s.weight));
  // AbsoluteSpacing takes the spec's value in pixels, so titleMedium's 0.15 adds 0.15 px between
  // characters. The colour is not part of a QFont; it comes from textColor or the sheet.
  f.setLetterSpacing(QFont::AbsoluteSpacing, s.letterSpacing);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

QColor AppTheme::textColor(TextStyle style) const { return spec(style).color; }

QString AppTheme::styleName(TextStyle style) {
  for (const auto& row : kStyleNames) {
    if (row.style == style) return QString::fromLatin1(row.name);
  }
  return QStringLiteral("bodyMedium");
}

// The property lets the sheet's QLabel[textStyle="…"] rule give the size and colour. The font is
// also set directly, always from the light theme whatever instance exists.
void AppTheme::style(QLabel* label, TextStyle style) {
  label->setProperty("textStyle", styleName(style));
  label->setFont(light().font(style));
}

AppTheme AppTheme::build(const ui::ColorScheme& c) {
  AppTheme t;
  t.scheme_ = c;

  QPalette p;
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    // Disabled text is onSurface at 38 % opacity; the active and inactive groups use it at full
    // strength.
    const bool off = group == QPalette::Disabled;
    const QColor text = off ? ui::withOpacity(c.onSurface, 0.38) : c.onSurface;
    p.setColor(group, QPalette::Window, c.background);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, c.surfaceContainerLowest);
    p.setColor(group, QPalette::AlternateBase, c.surfaceContainerLow);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, c.surface);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::BrightText, c.onPrimary);
    // A disabled selection is a faint onSurface wash rather than the primary.
    p.setColor(group, QPalette::Highlight, off ? ui::withOpacity(c.onSurface, 0.12) : c.primary);
    p.setColor(group, QPalette::HighlightedText, c.onPrimary);
    p.setColor(group, QPalette::ToolTipBase, c.inverseSurface);
    p.setColor(group, QPalette::ToolTipText, c.onInverseSurface);
    p.setColor(group, QPalette::PlaceholderText, c.onSurfaceVariant);
    p.setColor(group, QPalette::Link, c.primary);
    p.setColor(group, QPalette::LinkVisited, c.primary);
    p.setColor(group, QPalette::Light, c.surface);
    p.setColor(group, QPalette::Midlight, c.surfaceContainerHigh);
    p.setColor(group, QPalette::Mid, c.outline);
    p.setColor(group, QPalette::Dark, c.onSurfaceVariant);
    p.setColor(group, QPalette::Shadow, c.outline);
  }
  t.palette_ = p;

  QString ss;
  // Each rule ends in a newline, so the finished sheet holds one rule per line.
  auto add = [&ss](const QString& rule) { ss += rule + QLatin1Char('\n'); };
  const QString primary = rgba(c.primary);
  const QString onSurface = rgba(c.onSurface);
  const QString muted = rgba(c.onSurfaceVariant);
  const QString border50 = rgba(c.outlineVariant, 0.5);
  const QString divider40 = rgba(c.outlineVariant, 0.4);

  // The base font comes from the application font, so that a widget's own setFont() still
  // wins; the sheet sets sizes only for the named text styles.
  add(QStringLiteral("QWidget { color: %1; }").arg(onSurface));
  // Pages mark themselves with role="page" to get the background; other plain widgets stay
  // unpainted.
  add(QStringLiteral("QMainWindow, QDialog, QWidget[role=\"page\"] { background: %1; }").arg(rgba(c.background)));
  add(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }"));

  // Text styles.
  for (const auto& row : kStyleNames) {
    // The rule repeats spec's size and weight, so a label styled only by its property still
    // matches one styled through font().
    const TextStyleSpec s = t.spec(row.style);
    add(QStringLiteral("QLabel[textStyle=\"%1\"] { font-size: %2px; font-weight: %3; color: %4; }")
            .arg(QString::fromLatin1(row.name))
            .arg(s.pixelSize)
            .arg(s.weight)
            .arg(rgba(s.color)));
  }
  // A page bar's title is the page's heading, in the headings' colour like the tabs' own
  // headings; in the body colour of its text style, pushed pages and Profile read near-black
  // beside navy Tests and Results.
  add(QStringLiteral("QLabel#pageTitle { color: %1; }").arg(rgba(t.spec(TextStyle::headlineSmall).color)));
  // A "tone" property overrides the colour of a label's text style, because these rules come later
  // in the sheet.
  add(QStringLiteral("QLabel[tone=\"muted\"] { color: %1; }").arg(muted));
  add(QStringLiteral("QLabel[tone=\"error\"] { color: %1; }").arg(rgba(c.error)));
  add(QStringLiteral("QLabel[tone=\"primary\"] { color: %1; }").arg(primary));
  add(QStringLiteral("QLabel { background: transparent; }"));

  // Buttons: filled is the default; at least 48 high; md corners, text buttons round.
  add(QStringLiteral(
          "QPushButton { background: %1; color: %2; border: none; border-radius: %3px; padding: 12px 24px;"
          " min-height: 24px; font-size: 14px; font-weight: 600; }")
          .arg(primary, rgba(c.onPrimary))
          .arg(AppShapes::md));
  // darker(110) divides the colour's value by 1.1, about 10 % darker; pressed uses 120.
  add(QStringLiteral("QPushButton:hover { background: %1; }").arg(rgba(c.primary.darker(110))));
  add(QStringLiteral("QPushButton:pressed { background: %1; }").arg(rgba(c.primary.darker(120))));
  // Disabled filled buttons follow the usual disabled treatment: a 12 % onSurface fill with text
  // at 38 %.
  add(QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
          .arg(rgba(c.onSurface, 0.12), rgba(c.onSurface, 0.38)));
  add(QStringLiteral("QPushButton[variant=\"danger\"] { background: %1; color: #FFFFFF; }").arg(rgba(c.error)));
  add(QStringLiteral("QPushButton[variant=\"danger\"]:hover { background: %1; }").arg(rgba(c.error.darker(110))));
  add(QStringLiteral("QPushButton[variant=\"tonal\"] { background: %1; color: %2; }")
          .arg(rgba(c.primaryContainer), rgba(c.onPrimaryContainer)));
  add(QStringLiteral("QPushButton[variant=\"tonal\"]:hover { background: %1; }").arg(rgba(c.primaryContainer.darker(104))));
  // The outlined padding is one less than the filled 12px 24px, so the 1px border keeps the outer
  // size the same.
  add(QStringLiteral(
          "QPushButton[variant=\"outlined\"] { background: transparent; color: %1; border: 1px solid %2;"
          " padding: 11px 23px; }")
          .arg(primary, border50));
  add(QStringLiteral("QPushButton[variant=\"outlined\"]:hover { background: %1; }").arg(rgba(c.primary, 0.08)));
  add(QStringLiteral("QPushButton[variant=\"outlined\"]:disabled { background: transparent; color: %1; }")
          .arg(rgba(c.onSurface, 0.38)));
  // 12 + 24 + 12 gives the 48-pixel minimum height, and a 24px radius turns that into a pill.
  add(QStringLiteral(
          "QPushButton[variant=\"text\"] { background: transparent; color: %1; border-radius: 24px; padding: 12px 16px; }")
          .arg(primary));
  add(QStringLiteral("QPushButton[variant=\"text\"]:hover { background: %1; }").arg(rgba(c.primary, 0.08)));
  add(QStringLiteral("QPushButton[variant=\"text\"]:disabled { background: transparent; color: %1; }")
          .arg(rgba(c.onSurface, 0.38)));
  add(QStringLiteral(
          "QPushButton[variant=\"snackAction\"] { background: transparent; color: %1; border-radius: 18px;"
          " padding: 6px 12px; min-height: 24px; }")
          .arg(rgba(c.inversePrimary)));
  // The checked chip rule below pads 5px 13px for the same reason: its 1px border takes the
  // missing pixel.
  add(QStringLiteral(
          "QPushButton[variant=\"chip\"] { background: %1; color: %2; border-radius: %3px; padding: 6px 14px;"
          " min-height: 20px; }")
          .arg(rgba(c.surfaceContainerHigh), rgba(c.onSecondaryContainer))
          .arg(AppShapes::sm));
  // A chosen chip stands out from the others: the primary tint, its border and bold text.
  add(QStringLiteral("QPushButton[variant=\"chip\"]:checked { background: %1; color: %2; border: 1px solid %3;"
                     " padding: 5px 13px; font-weight: 600; }")
          .arg(rgba(c.primaryContainer), rgba(c.onPrimaryContainer), rgba(c.primary)));
  // A 48×48 minimum with a 24px radius makes every tool button a circle.
  add(QStringLiteral(
          "QToolButton { background: transparent; border: none; border-radius: 24px; min-width: 48px;"
          " min-height: 48px; color: %1; }")
          .arg(muted));
  add(QStringLiteral("QToolButton:hover { background: %1; }").arg(rgba(c.onSurface, 0.08)));
  add(QStringLiteral("QToolButton:pressed { background: %1; }").arg(rgba(c.onSurface, 0.12)));

  // Text fields: filled white, dense, md corners, a soft border that turns primary on focus.
  const QString fields = QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QComboBox, QDateTimeEdit");
  add(QStringLiteral(
          "%1 { background: %2; border: 1px solid %3; border-radius: %4px; padding: 10px 14px; min-height: 20px;"
          " selection-background-color: %5; selection-color: %6; }")
          .arg(fields, rgba(c.surfaceContainerLowest), rgba(c.outline))
          .arg(AppShapes::md)
          .arg(rgba(c.primary, 0.25), onSurface));
  // On focus, the border grows to 2px and the padding shrinks by 1, so 1 + 10 becomes 2 + 9 and
  // the text does not move.
  add(QStringLiteral(
          "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus,"
          " QComboBox:focus, QDateTimeEdit:focus { border: 2px solid %1; padding: 9px 13px; }")
          .arg(primary));
  // Setting error="true" swaps the border for the error colour; the focus rule after it keeps the
  // 2px width in that colour.
  add(QStringLiteral("QLineEdit[error=\"true\"], QTextEdit[error=\"true\"], QPlainTextEdit[error=\"true\"] { border: 1px solid %1; }")
          .arg(rgba(c.error)));
  add(QStringLiteral(
          "QLineEdit[error=\"true\"]:focus, QTextEdit[error=\"true\"]:focus, QPlainTextEdit[error=\"true\"]:focus"
          " { border: 2px solid %1; }")
          .arg(rgba(c.error)));
  add(QStringLiteral("QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled { color: %1; background: %2; }")
          .arg(rgba(c.onSurface, 0.38), rgba(c.surfaceContainerLow)));
  add(QStringLiteral("QComboBox::drop-down { border: none; width: 36px; subcontrol-origin: padding;"
                     " subcontrol-position: center right; }"));
  // The path is taken when the sheet is built, so ZEL_ASSET_DIR has to be set before the first
  // light().
  add(QStringLiteral("QComboBox::down-arrow { image: url(%1); width: 20px; height: 20px; }")
          .arg(assetDir() + QStringLiteral("/icons/expand_more.svg")));
  // The open list of a drop-down: a white rounded sheet below the field (not the platform's
  // menu over it, which brings scroll arrows), rows with the app's hover and selection.
  add(QStringLiteral("QComboBox { combobox-popup: 0; }"));
  add(QStringLiteral("QComboBoxPrivateContainer { background: %1; border: none; }").arg(rgba(c.surfaceContainerLowest)));
  // QString::arg fills the lowest remaining placeholder, so the first two values go to %1 and %2
  // and the last goes to %7, whatever order they appear in the text.
  add(QStringLiteral(
          "QComboBox QAbstractItemView { background: %5; border: 1px solid %6; border-radius: %7px; padding: 4px;"
          " outline: none; selection-background-color: %1; selection-color: %2; }"
          " QComboBox QAbstractItemView::item { min-height: 34px; padding: 0px 12px; border-radius: %3px; color: %2; }"
          " QComboBox QAbstractItemView::item:hover { background: %4; }"
          " QComboBox QAbstractItemView::item:selected { background: %1; color: %2; }")
          .arg(rgba(c.secondaryContainer), onSurface)
          .arg(AppShapes::sm)
          .arg(rgba(c.onSurface, 0.06), rgba(c.surfaceContainerLowest), rgba(c.outline))
          .arg(AppShapes::md));

  // Cards.
  add(QStringLiteral("QFrame[card=\"true\"] { background: %1; border: 1px solid %2; border-radius: %3px; }")
          .arg(rgba(c.surface), border50)
          .arg(AppShapes::lg));

  // Progress: primary on a primary-12 % track.
  add(QStringLiteral(
          "QProgressBar { background: %1; border: none; border-radius: 2px; max-height: 4px; min-height: 4px;"
          " text-align: center; color: transparent; }")
          .arg(rgba(c.primary, 0.12)));
  // The chunk shares the track's 2px radius, so the filled part has the same rounded ends.
  add(QStringLiteral("QProgressBar::chunk { background: %1; border-radius: 2px; }").arg(primary));

  // Tabs: primary indicator under the whole tab, soft divider.
  add(QStringLiteral("QTabWidget::pane { border: none; border-top: 1px solid %1; }").arg(divider40));
  add(QStringLiteral(
          "QTabBar::tab { background: transparent; color: %1; padding: 12px 16px; border: none;"
          " border-bottom: 2px solid transparent; font-weight: 600; }")
          .arg(muted));
  // %1 is used twice: the selected tab's text and its 2px underline share the primary.
  add(QStringLiteral("QTabBar::tab:selected { color: %1; border-bottom: 2px solid %1; }").arg(primary));
  add(QStringLiteral("QTabBar::tab:hover { background: %1; }").arg(rgba(c.primary, 0.08)));

  // Tooltips, menus, dividers, scroll bars.
  add(QStringLiteral(
          "QToolTip { background: %1; color: %2; border: none; border-radius: %3px; padding: 6px 8px; font-size: 12px; }")
          .arg(rgba(c.inverseSurface), rgba(c.onInverseSurface))
          .arg(AppShapes::xs));
  // Menus use the smallest corner and the same half-strength border as cards.
  add(QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: %3px; padding: 4px; }")
          .arg(rgba(c.surfaceContainer), border50)
          .arg(AppShapes::xs));
  add(QStringLiteral("QMenu::item { padding: 8px 16px; border-radius: %1px; }").arg(AppShapes::xs));
  add(QStringLiteral("QMenu::item:selected { background: %1; }").arg(rgba(c.secondaryContainer)));
  // A frame with divider="true" is a 1px horizontal rule; "vertical" gives the 1px-wide version.
  add(QStringLiteral("QFrame[divider=\"true\"] { background: %1; border: none; max-height: 1px; min-height: 1px; }")
          .arg(divider40));
  add(QStringLiteral("QFrame[divider=\"vertical\"] { background: %1; border: none; max-width: 1px; min-width: 1px; }")
          .arg(divider40));
  add(QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"));
  add(QStringLiteral("QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }"));
  // The handle has a minimum of 32px in both directions, so on long content it stays large enough
  // to grab.
  add(QStringLiteral("QScrollBar::handle { background: %1; border-radius: 3px; min-height: 32px; min-width: 32px; }")
          .arg(rgba(c.onSurface, 0.2)));
  add(QStringLiteral("QScrollBar::handle:hover { background: %1; }").arg(rgba(c.onSurface, 0.35)));
  // Zero sizes remove the arrow buttons and page areas, leaving only the handle on a transparent
  // track.
  add(QStringLiteral(
      "QScrollBar::add-line, QScrollBar::sub-line, QScrollBar::add-page, QScrollBar::sub-page"
      " { background: none; border: none; width: 0; height: 0; }"));
  add(QStringLiteral(
          "QListView, QTreeView, QTableView { background: %1; border: 1px solid %2; border-radius: %3px;"
          " selection-background-color: %4; selection-color: %5; outline: none; }")
          .arg(rgba(c.surface), border50)
          .arg(AppShapes::md)
          .arg(rgba(c.secondaryContainer), onSurface));
  add(QStringLiteral("QHeaderView::section { background: %1; color: %2; border: none; padding: 8px; font-weight: 600; }")
          .arg(rgba(c.surfaceContainerLow), muted));
  // Checkboxes and radio buttons stay transparent over whatever card or page holds them.
  add(QStringLiteral("QCheckBox, QRadioButton { spacing: 10px; background: transparent; }"));
  // A busy button (disabled while its work runs) keeps its colour, so its white ring stays
  // readable. Last, so that it wins over every other disabled button's look.
  add(QStringLiteral("QPushButton[busy=\"true\"]:disabled { background: %1; color: %2; }")
          .arg(rgba(c.primary), rgba(c.onPrimary)));
  // The sheet is kept whole in the theme and set only by apply.
  t.styleSheet_ = ss;
  return t;
}

namespace {

// Gives the open list of every drop-down rounded corners. A style sheet can round what it
// paints but not the window's own shape, and a translucent window needs a compositor, which
// an X11 desktop may not run; a mask needs neither.
class PopupCorners : public QObject {
 public:
  using QObject::QObject;
  // The mask follows the popup's rect, so it is rebuilt on every show and resize. The private
  // container is matched by class name through inherits. Returning false lets every event carry on
  // to its target.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((event->type() == QEvent::Show || event->type() == QEvent::Resize) && watched->isWidgetType() &&
        watched->inherits("QComboBoxPrivateContainer")) {
      auto* popup = static_cast<QWidget*>(watched);
      QPainterPath path;
      path.addRoundedRect(QRectF(popup->rect()), AppShapes::md, AppShapes::md);
      // A mask is one bit per pixel, so the curve becomes a polygon and its corners stay
      // unsmoothed.
      popup->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    return false;
  }
};

}  // namespace

void AppTheme::apply(QApplication& app) const {
  // Parented to the application, the filter dies with it and the QPointer turns null. Repeated
  // apply calls on one application add no second filter, while a new application gets its own.
  static QPointer<PopupCorners> corners;  // goes with the application it was installed on
  if (!corners) {
    corners = new PopupCorners(&app);
    app.installEventFilter(corners);
  }
  ui::FocusRing::install(app, scheme_.primary);
  ui::ButtonIcons::install(app);
  ui::setScheme(scheme_);
  app.setStyle(createAppStyle());
  // The palette is set after setStyle, so it wins over anything the new style changes as it is
  // installed; the sheet comes last.
  app.setPalette(palette_);
  QFont base(QString::fromLatin1(fontFamily));
  // 14 pixels matches bodyMedium, so unstyled text reads as body text.
  base.setPixelSize(14);
  base.setStyleStrategy(QFont::PreferAntialias);
  app.setFont(base);
  app.setStyleSheet(styleSheet_);
}

QString AppTheme::assetDir() {
  // An empty variable counts as unset and falls back to the folder beside the executable.
  const QString env = qEnvironmentVariable("ZEL_ASSET_DIR");
  if (!env.isEmpty()) return env;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets");
}

QString AppTheme::logoPath() { return assetDir() + QStringLiteral("/branding/logo.webp"); }

ui::GlyphPicture* AppTheme::wavePicture(int pixelSize, QWidget* parent) {
  // The picture is owned by `parent` in the usual Qt way, or by the caller when none is given.
  return new ui::GlyphPicture(assetDir() + QStringLiteral("/emoji/wave.png"), pixelSize, parent);
}

namespace {
// The logo's decoding, started by preloadLogo() or the first logo().
std::shared_future<QImage>& logoDecoding() {
  // Invalid until the first preloadLogo() or logo(), which tests valid() to start the decoding
  // only once.
  static std::shared_future<QImage> decoding;
  return decoding;
}

QImage readLogo(const QString& path) {
  // Read as WebP, without asking the image plug-ins: guessing the format opens every one of
  // them (TIFF, MNG and the rest, with their libraries) while the program starts.
  QImageReader reader(path, "webp");
  // With detection off, a file that is not WebP fails to read instead of being tried as another
  // format.
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}
}  // namespace

void AppTheme::preloadLogo() {
  // Decoding the picture takes milliseconds the first page would otherwise wait.
  if (!logoDecoding().valid())
    logoDecoding() = std::async(std::launch::async, [path = logoPath()] { return readLogo(path); }).share();
}

// If preloadLogo() never ran, the decoding is deferred and runs in this caller's thread at the
// first get(). Every call then returns the same image, which is null if reading failed.
QImage AppTheme::logo() {
  if (!logoDecoding().valid())
    logoDecoding() = std::async(std::launch::deferred, [path = logoPath()] { return readLogo(path); }).share();
  return logoDecoding().get();
}

int AppTheme::registerFonts(const QString& dir) {
  // Icon paths are pointed at the same folder before its fonts are added; addFonts does not touch
  // the icons.
  useIconAssets(dir);
  return ui::addFontFiles(dir + QStringLiteral("/fonts"));
}

void AppTheme::useIconAssets(const QString& dir) {
  // The outline / filled icon pairs are SVG files beside the fonts.
  ui::Icons::setSvgFolder(dir + QStringLiteral("/icons"));
  ui::Icons::setFontFile(dir + QStringLiteral("/fonts/MaterialIcons-Regular.ttf"));
}

int AppTheme::addFonts(const QString& dir) {
  return ui::addFontFolderBeforeFirstUse(dir + QStringLiteral("/fonts"));
}

}  // namespace zel::app
