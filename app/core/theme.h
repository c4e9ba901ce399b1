#pragma once
// The app's one (light) theme: colour roles, text styles on Inter, corner radii and the
// look of every standard control, turned into a palette, a style and one style sheet.
// It stays light when the system is dark: only the host's title bar follows the system.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPalette>
#include <QString>

#include "platform/ui/color_scheme.h"

class QApplication;
class QLabel;
class QStyle;
class QWidget;

namespace zel::ui {
class GlyphPicture;
}

namespace zel::app {

// Corner radii in logical pixels.
struct AppShapes {
  static constexpr int xs = 4;
  static constexpr int sm = 8;
  static constexpr int md = 12;
  static constexpr int lg = 16;
  static constexpr int xl = 28;
  static constexpr int full = 999;  // a pill or circle
};

// Colours that screens use by value.
struct AppColors {
  static inline const QColor green{0x16, 0xA3, 0x4A};  // success, passed, published, verified
  static inline const QColor amber{0xF5, 0x9E, 0x0B};  // draft, in progress, pending
  static inline const QColor red{0xDC, 0x26, 0x26};    // error, failed, rejected
  static inline const QColor blue{0x1E, 0x5B, 0xD6};   // submitted
  static inline const QColor navy{0x0B, 0x1E, 0x54};   // headings, info toast text
  static inline const QColor grey{0x9E, 0x9E, 0x9E};   // closed, unknown
};

enum class TextStyle {
  displayLarge,
  displayMedium,
  displaySmall,
  headlineLarge,
  headlineMedium,
  headlineSmall,
  titleLarge,
  titleMedium,
  titleSmall,
  bodyLarge,
  bodyMedium,
  bodySmall,
  labelLarge,
  labelMedium,
  labelSmall,
};

struct TextStyleSpec {
  int pixelSize;
  int weight;            // 100..900
  double letterSpacing;  // logical pixels
  int lineHeight;        // logical pixels
  QColor color;
};

class AppTheme {
 public:
  static constexpr const char* fontFamily = "Inter";
  static constexpr const char* monoFamily = "JetBrains Mono";

  // The light theme built from the fixed colour scheme.
  static const AppTheme& light();

  const ui::ColorScheme& colors() const { return scheme_; }
  TextStyleSpec spec(TextStyle style) const;
  QFont font(TextStyle style) const;
  QColor textColor(TextStyle style) const;
  QPalette palette() const { return palette_; }
  QString styleSheet() const { return styleSheet_; }

  // Sets style (Fusion underneath our own painting), palette, font and style sheet on the
  // application, and hands the scheme to the UI kit.
  void apply(QApplication& app) const;

  // The asset folder: $ZEL_ASSET_DIR, else "data/assets" beside the program.
  static QString assetDir();
  static QString logoPath();
  // The logo picture, decoded once and shared by every page that shows it (a null image
  // without the asset). preloadLogo() starts the decoding on a worker thread, so that the
  // first page finds it done; logo() waits for that, or decodes on the spot. UI thread.
  static void preloadLogo();
  static QImage logo();
  // The waving hand the greetings end with, as the picture the build renders from the colour
  // emoji font, sized for text of `pixelSize` (see ui::GlyphPicture); invalid, and hidden,
  // without the asset, when the greeting shows the emoji as text instead. UI thread.
  static ui::GlyphPicture* wavePicture(int pixelSize, QWidget* parent = nullptr);
  // Points the icons at `dir` and registers every font file under dir/fonts; returns how many
  // fonts were loaded. UI thread, at any time.
  static int registerFonts(const QString& dir = assetDir());
  // The program's start-up does the two halves apart: the icons' files (UI thread), and the
  // fonts, from any thread (the font database is thread-safe) but before anything has used
  // the font database, since they are handed to fontconfig as an installed folder (see
  // ui::addFontFolderBeforeFirstUse), which spares reading every font file at every start.
  static void useIconAssets(const QString& dir);
  static int addFonts(const QString& dir);

  // The name a label's textStyle property takes for a style ("headlineSmall").
  static QString styleName(TextStyle style);
  // Gives a label a text style: its font (with letter spacing) and colour.
  static void style(QLabel* label, TextStyle style);

 private:
  static AppTheme build(const ui::ColorScheme& scheme);
  static ui::ColorScheme lightScheme();
  ui::ColorScheme scheme_;
  QPalette palette_;
  QString styleSheet_;
};

// Our style on top of Fusion: check boxes, radios and switches in the theme's colours,
// no dotted focus rectangles, tooltips after 500 ms.
QStyle* createAppStyle();

}  // namespace zel::app
