// The bench's yardstick: a bare Qt Widgets window with one label, reporting its first paint on
// stderr the way the program's start-up probe does, then ending:
//
//   zel-startup bare <milliseconds since the epoch> <resident memory in KiB>
//
// A program of its own, linked with Qt Widgets alone: run inside the bench binary it would
// also load what that binary links (the allocator, SQLite, libsodium) and start slower than a
// plain Qt program does.
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <cstdio>
#include <cstdlib>

namespace {

long residentKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

class Probe : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && !done_) {
      done_ = true;
      // Taken once this paint is done and the event loop comes round again.
      QMetaObject::invokeMethod(
          qApp,
          [] {
            std::fprintf(stderr, "zel-startup bare %lld %ld\n",
                         static_cast<long long>(QDateTime::currentMSecsSinceEpoch()), residentKib());
            std::fflush(stderr);
            std::_Exit(0);
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label(QStringLiteral("Zelvano"));
  Probe probe;
  label.installEventFilter(&probe);
  label.resize(1280, 720);
  label.show();
  return app.exec();
}
