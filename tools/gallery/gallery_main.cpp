// zelvano-gallery OUT_DIR [name-filter]
//
// Renders every registered entry (or those whose name contains the filter) to
// OUT_DIR/<name>.png on the offscreen platform: fixed window sizes, animations at rest and
// a fixed clock, so the same build always draws the same pictures.
#include <QApplication>
#include <QDir>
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
  if (argc < 2) {
    std::fprintf(stderr, "usage: zelvano-gallery OUT_DIR [name-filter]\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  QApplication app(argc, argv);
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  if (!QDir().mkpath(outDir)) {
    std::fprintf(stderr, "zelvano-gallery: cannot create %s\n", argv[1]);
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
    window->setFixedSize(entry.width, entry.height);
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
