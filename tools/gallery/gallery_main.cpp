// zelvano-gallery [--window=WxH] OUT_DIR [name-filter]
//
// Renders every registered entry (or those whose name contains the filter) to
// OUT_DIR/<name>.png on the offscreen platform: fixed window sizes, animations at rest and
// a fixed clock, so the same build always draws the same pictures.
//
// --window=1280x720 renders every desktop-sized entry (720 or more wide) in a window of that
// size instead of its own, and opens it at that size from the start, as the program's window
// is: what a user's window shows at that size, including what a first layout squeezes.
#include <QApplication>
#include <QDir>
#include <QSize>
#include <QStringList>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdio>

#include "app/core/theme.h"
#include "platform/ui/motion.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {

namespace {
std::vector<GalleryEntry>& registry() {
  static std::vector<GalleryEntry> entries;
  return entries;
}

void settle() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}
}  // namespace

void GalleryRegistry::add(const QString& name, int width, int height, Factory make, Prepare prepare) {
  registry().push_back({name, width, height, std::move(make), std::move(prepare)});
}

const std::vector<GalleryEntry>& GalleryRegistry::entries() { return registry(); }

app::DateTime fixedNow() { return app::DateTime::fromQDateTime(ui::Clock::now()); }

QWidget* samplePage(const QString& title, QWidget* body) {
  auto* page = new QWidget;
  page->setProperty("role", QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(32, 24, 32, 24);
  col->setSpacing(16);
  if (!title.isEmpty()) {
    auto* heading = new QLabel(title);
    app::AppTheme::style(heading, app::TextStyle::headlineSmall);
    col->addWidget(heading);
  }
  col->addWidget(body, 1);
  return page;
}

}  // namespace zel::gallery

int main(int argc, char** argv) {
  QStringList args;
  QSize windowSize;
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a.startsWith(QLatin1String("--window="))) {
      const QStringList wh = a.mid(9).split(QLatin1Char('x'));
      if (wh.size() == 2) windowSize = QSize(wh[0].toInt(), wh[1].toInt());
      if (!windowSize.isValid() || windowSize.isEmpty()) {
        std::fprintf(stderr, "zelvano-gallery: --window wants WIDTHxHEIGHT, as 1280x720\n");
        return 2;
      }
    } else {
      args << a;
    }
  }
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: zelvano-gallery [--window=WxH] OUT_DIR [name-filter]\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  QApplication app(argc, argv);
  const QString outDir = args[0];
  const QString filter = args.size() > 1 ? args[1] : QString();
  if (!QDir().mkpath(outDir)) {
    std::fprintf(stderr, "zelvano-gallery: cannot create %s\n", qPrintable(outDir));
    return 1;
  }

  using namespace zel;
  if (app::AppTheme::registerFonts() == 0) {
    std::fprintf(stderr, "zelvano-gallery: no fonts under %s\n", qPrintable(app::AppTheme::assetDir()));
  }
  app::AppTheme::light().apply(app);
  ui::Motion::setReduced(true);
  ui::Clock::setFixed(QDateTime(QDate(2025, 3, 5), QTime(10, 30), Qt::UTC));

  int written = 0;
  int failed = 0;
  for (const auto& entry : gallery::GalleryRegistry::entries()) {
    if (!filter.isEmpty() && !entry.name.contains(filter)) continue;
    auto* window = new QWidget;
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->setProperty("role", QStringLiteral("page"));
    window->setAttribute(Qt::WA_StyledBackground);
    const bool desktop = windowSize.isValid() && entry.width >= 720;
    window->setFixedSize(desktop ? windowSize.width() : entry.width, desktop ? windowSize.height() : entry.height);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* content = entry.make();
    layout->addWidget(content);
    window->show();
    gallery::settle();
    if (entry.prepare) {
      entry.prepare(content);
      gallery::settle();
    }
    const QString path = QDir(outDir).filePath(entry.name + QStringLiteral(".png"));
    if (window->grab().save(path)) {
      std::printf("%s\n", qPrintable(path));
      ++written;
    } else {
      std::fprintf(stderr, "zelvano-gallery: cannot write %s\n", qPrintable(path));
      ++failed;
    }
    window->close();
    delete window;
    gallery::settle();
  }
  std::printf("%d written, %d failed\n", written, failed);
  return failed == 0 ? 0 : 1;
}
