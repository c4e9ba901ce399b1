#include "app/startup_probe.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QWidget>
#include <cstdio>

#include "app/screens/auth/login_screen.h"
#include "app/screens/auth/server_unreachable_screen.h"
#include "app/screens/student/student_home.h"

namespace zel::app {

namespace {

long residentKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

class StartupProbe : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (done_ || event->type() != QEvent::Paint) return false;
    if (!unreachableSeen_ && dynamic_cast<ServerUnreachableScreen*>(watched) &&
        static_cast<QWidget*>(watched)->window()->isVisible()) {
      // Reported without ending: the program goes on to the page the server lets it reach.
      unreachableSeen_ = true;
      std::fprintf(stderr, "zel-startup unreachable %lld %ld\n",
                   static_cast<long long>(QDateTime::currentMSecsSinceEpoch()), residentKib());
      std::fflush(stderr);
      return false;
    }
    const char* page = nullptr;
    if (dynamic_cast<LoginScreen*>(watched))
      page = "login";
    else if (dynamic_cast<StudentHome*>(watched))
      page = "home";
    if (!page) return false;
    // Only a paint that reaches the screen counts, not a render of a hidden window.
    if (!static_cast<QWidget*>(watched)->window()->isVisible()) return false;
    done_ = true;
    // Taken once this paint is done and the event loop comes round again.
    QMetaObject::invokeMethod(
        qApp,
        [page] {
          const qint64 at = QDateTime::currentMSecsSinceEpoch();
          std::fprintf(stderr, "zel-startup %s %lld %ld\n", page, static_cast<long long>(at), residentKib());
          std::fflush(stderr);
          std::_Exit(0);
        },
        Qt::QueuedConnection);
    return false;
  }

 private:
  bool done_ = false;
  bool unreachableSeen_ = false;
};

}  // namespace

void installStartupProbe() {
  if (qEnvironmentVariableIsEmpty("ZEL_STARTUP_PROBE")) return;
  qApp->installEventFilter(new StartupProbe(qApp));
}

}  // namespace zel::app
