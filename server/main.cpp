// zelvano-server: see server.h. Stops cleanly on SIGTERM or SIGINT, finishing calls in flight.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "server/epoll_dispatcher.h"
#include "server/server.h"
#include "server/server_log.h"

namespace {

int signalPipe[2] = {-1, -1};

// Only an async-signal-safe write here; the event loop does the rest.
void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite keeps its memory statistics under one process-wide mutex taken on every allocation
  // of every connection, and the server's database workers were seen queued on it. The server
  // reads no statistic. Before any connection opens: afterwards the setting is refused.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // Thousands of apps' sockets on one loop: see epoll_dispatcher.h. Without epoll (never on a
  // working Linux) Qt's own loop still serves, only slower.
  try {
    QCoreApplication::setEventDispatcher(new zel::server::EpollEventDispatcher);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvano-server: %s; using the slower event loop\n", e.what());
  }
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("zelvano-server"));
  QString error;
  const auto options = zel::server::ServerOptions::parse(QCoreApplication::arguments(), error);
  if (!options) {
    std::fprintf(stderr, "zelvano-server: %s\n%s", qPrintable(error), qPrintable(zel::server::ServerOptions::usage()));
    return 2;
  }

  // Every app holds a socket: take all the descriptors the system allows this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return 1;
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  zel::server::Server server(*options);
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &server, [&server] {
    char c;
    [[maybe_unused]] const auto n = ::read(signalPipe[0], &c, 1);
    server.shutdown();
  });
  QObject::connect(&server, &zel::server::Server::stopped, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  try {
    server.start();
  } catch (const std::exception& e) {
    zel::server::logLine(QStringLiteral("cannot start: %1").arg(QString::fromUtf8(e.what())));
    return 1;
  }
  return app.exec();
}
