#include "server/server.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <arpa/inet.h>
#include <cstdio>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/serial_queue.h"
#include "platform/identity/identity_db.h"
#include "platform/identity/identity_service.h"
#include "platform/identity/session_end_watch.h"
#include "platform/identity/sqlite_db.h"
#include "platform/pgstore/postgres_backend.h"
#include "platform/pgstore/postgres_identity.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "server/call_stats.h"
#include "server/commit_lanes.h"
#include "server/connection.h"
#include "server/io_thread.h"
#include "server/lingering_close.h"
#include "server/source_address.h"
#include "server/shared_identity_db.h"
#include "server/server_log.h"
#include "server/smtp_mailer.h"
#include "server/tls_context.h"

namespace zel::server {

namespace {

[[noreturn]] void fail(const QString& what) { throw CloudException(QStringLiteral("unavailable"), what); }

// The program links tcmalloc, which keeps what is freed for reuse: after a large message the
// pages go back to the system only when asked. Weak, so that a program without it (the tests
// link this library without tcmalloc) falls back to glibc's own trim.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

// Descriptors kept apart from connections: the store's files, the database pool, the log.
constexpr int kDescriptorMargin = 256;
// Database workers per core (see where they are made).
constexpr int kDatabaseWorkersPerCore = 4;
// The store's read connections per core (see where it is opened).
constexpr int kStoreReadersPerCore = 2;
// A socket from the administrators' reserve per address, at most.
constexpr int kReservePerAddress = 2;

// Takes each socket itself, so that the server decides on it before any handshake.
class Listener : public QTcpServer {
 public:
  explicit Listener(std::function<void(qintptr)> onSocket) : onSocket_(std::move(onSocket)) {}

 protected:
  void incomingConnection(qintptr descriptor) override { onSocket_(descriptor); }

 private:
  std::function<void(qintptr)> onSocket_;
};

QString peerOf(qintptr descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return addressText(QHostAddress(reinterpret_cast<const sockaddr*>(&address)));
}

// The certificate and key as read from their files, in the form every TLS socket shares.
std::shared_ptr<const TlsContext> tlsContext(const ServerOptions& o) {
  const auto chain = QSslCertificate::fromPath(o.certFile, QSsl::Pem);
  if (chain.isEmpty()) fail(QStringLiteral("%1 holds no PEM certificate.").arg(o.certFile));
  QFile keyFile(o.keyFile);
  if (!keyFile.open(QIODevice::ReadOnly)) fail(QStringLiteral("%1: %2").arg(o.keyFile, keyFile.errorString()));
  const QByteArray pem = keyFile.readAll();
  QSslKey key(pem, QSsl::Ec, QSsl::Pem);
  if (key.isNull()) key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
  if (key.isNull()) fail(QStringLiteral("%1 holds no unencrypted PEM private key (RSA or EC).").arg(o.keyFile));
  QSslConfiguration c = QSslConfiguration::defaultConfiguration();
  c.setLocalCertificate(chain.first());
  if (chain.size() > 1) c.setLocalCertificateChain(chain);
  c.setPrivateKey(key);
  c.setPeerVerifyMode(QSslSocket::VerifyNone);  // apps prove who they are by signing in
  c.setProtocol(QSsl::TlsV1_2OrLater);
  try {
    return TlsContext::make(c);
  } catch (const std::exception& e) {
    fail(QStringLiteral("TLS: %1").arg(QString::fromUtf8(e.what())));
  }
}

}  // namespace

Server::Server(ServerOptions options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  grace_.setSingleShot(true);
  connect(&grace_, &QTimer::timeout, this, [this] {
    logLine(QStringLiteral("shutdown: calls still in flight after the grace period; closing anyway"));
    closeAll();
  });
}

Server::~Server() {
  sessionEnds_.reset();  // its thread posts to this server
  // Each thread's connections are deleted on it, before the workers and the store they use go.
  for (auto& io : io_) io->finish();
  io_.clear();
}

int Server::connectionCount() const {
  int n = 0;
  for (const auto& io : io_) n += io->connectionCount();
  return n;
}

void Server::start() {
  if (options_.onPostgres()) {
    // Documents and accounts both live in the database; the server keeps only its connections.
    backend_ = pgstore::PostgresBackend::open(options_.postgres);
    auto accounts = pgstore::PostgresIdentityStore::open(options_.postgres);
    options_.identityDatabase = [accounts] { return accounts->connect(); };
  } else {
    if (!QDir().mkpath(options_.storeDir))
      fail(QStringLiteral("The store folder %1 cannot be created.").arg(options_.storeDir));
    // Commits that write the same document at once (a burst of starts counting on one exam)
    // are written together instead of against each other: see commit_lanes.h.
    // Two read connections per core: a burst of starts has the database workers reading the
    // students' profiles, exams and attempts all at once, and with the store's default four
    // they queued for a reader (29 of 32 workers were seen waiting for one) while the lanes'
    // own reads queued behind them. A reader is a SQLite connection: its cost is its page cache,
    // filled only as it reads.
    docstore::OpenOptions storeOptions;
    storeOptions.readers = kStoreReadersPerCore * QThread::idealThreadCount();
    backend_ = std::make_shared<CommitLanes>(plugins::EmbeddedBackend::open(options_.documentsFile(), std::move(storeOptions)));
  }
  if (!options_.mailFile.isEmpty()) {
    auto mailer = std::make_shared<SmtpMailer>(SmtpMailer::load(options_.mailFile));
    mailer_ = [mailer](const QString& to, const QByteArray& mail) {
      try {
        mailer->send(to, mail);
      } catch (const CloudException& e) {
        // The relay's reason, for whoever runs the server; the app hears "unavailable".
        logLine(QStringLiteral("reset mail not sent: %1").arg(e.message()));
        throw;
      }
    };
  }
  {
    // Opened once up front so that a store the server cannot use stops it at once, not at the
    // first sign-in.
    identity::IdentityOptions o;
    o.folder = options_.storeDir;
    o.databaseFile = options_.identityFile();
    o.openDatabase = options_.identityDatabase;
    o.passwordCost = options_.passwordCost;
    identity::IdentityService check(std::move(o));
  }
  if (!options_.identityDatabase) {
    // Every connection's service and the housekeeping share one connection to the file.
    auto shared = std::make_shared<SharedIdentityDatabase>(std::make_unique<identity::SqliteDatabase>(options_.identityFile()));
    options_.identityDatabase = [shared] { return shared->handle(); };
  }
  // A sign-in ended elsewhere (the console, another connection, another server on the same
  // database) is noticed here within the interval, and its connections sign out.
  sessionEnds_ = std::make_unique<identity::SessionEndWatch>(
      options_.onPostgres() ? options_.identityDatabase()
                            : std::make_unique<identity::SqliteDatabase>(options_.identityFile()),
      kSessionEndPollMs, [this](const std::vector<QString>& uids) {
        QMetaObject::invokeMethod(this, [this, uids] { onSessionsEnded(uids); }, Qt::QueuedConnection);
      });
  // The connections' services leave the store's tables alone; its housekeeping (aged throttle
  // records and reset tokens) is done here, hourly.
  housekeeping_.setInterval(60 * 60 * 1000);
  connect(&housekeeping_, &QTimer::timeout, this, [this] {
    try {
      identity::IdentityOptions o;
      o.folder = options_.storeDir;
      o.databaseFile = options_.identityFile();
      o.openDatabase = options_.identityDatabase;
      identity::IdentityService tidy(std::move(o));
    } catch (const CloudException& e) {
      logLine(QStringLiteral("identity housekeeping failed: %1").arg(e.message()));
    }
  });
  housekeeping_.start();
  if (!options_.secure() && !options_.address.isLoopback())
    fail(QStringLiteral("Without a certificate the server listens on a loopback address only."));
  // A database call mostly waits: for the store's one writer, whose waiting commits are written
  // together in one transaction, or for one of its readers. With a worker per core, a burst of
  // starts filled every worker with waiting commits and the reads queued behind them for half
  // a second; four per core let the waiting commits group up and leave workers for the reads.
  // (A commit waiting in a lane now gives its worker back; the commits waiting for the writer
  // still hold theirs.) A waiting thread costs no CPU.
  databaseWorkers_ = std::make_shared<WorkerPool>(QStringLiteral("database"), kDatabaseWorkersPerCore * QThread::idealThreadCount());
  // Hashing a password keeps a core busy: a thread per core is all it can use.
  authWorkers_ = std::make_shared<WorkerPool>(QStringLiteral("auth"), QThread::idealThreadCount());
  // The listens' rules read the store for every snapshot; on threads of their own, a burst of
  // starts does not hold up the dashboards' snapshots, nor they the students' syncs.
  listenWorkers_ = std::make_shared<WorkerPool>(QStringLiteral("listens"), std::max(1, QThread::idealThreadCount() / 2));
  hashGate_ = std::make_shared<plugins::HashGate>(options_.hashesPerSource);
  {
    rlimit files{};
    const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    // Ended connections linger a moment (lingering_close.h) with descriptors of their own: an
    // eighth of the limit, at most 4,096, is kept for them, so that a crowd of peers made to
    // linger cannot take what new connections and the store need.
    const int lingering = int(std::min<rlim_t>(4096, limit / 8));
    setMostLingering(lingering);
    if (options_.maxConnections <= 0)
      options_.maxConnections =
          int(std::clamp<rlim_t>(limit, 2 * kDescriptorMargin + lingering, 1000000) - kDescriptorMargin - lingering);
  }
  options_.adminReserve = std::min(options_.adminReserve, options_.maxConnections / 2);
  if (const int period = CallStats::periodFromEnvironment()) startStats(period);
  shared_ = std::make_shared<ConnectionShared>();
  if (options_.secure()) tls_ = tlsContext(options_);
  if (options_.ioThreads <= 0) options_.ioThreads = std::max(1, QThread::idealThreadCount() / 2);
  for (int i = 0; i < options_.ioThreads; ++i) {
    IoThread::Setup setup;
    setup.options = &options_;
    setup.backend = backend_;
    setup.mailer = mailer_;
    setup.workers = {databaseWorkers_, authWorkers_, hashGate_, listenWorkers_};
    setup.shared = shared_;
    setup.tls = tls_;
    auto io = std::make_unique<IoThread>(i, std::move(setup));
    connect(io.get(), &IoThread::socketGone, this, &Server::onSocketGone);
    connect(io.get(), &IoThread::drained, this, &Server::onDrained);
    connect(io.get(), &IoThread::emptied, this, &Server::onEmptied);
    connect(io.get(), &IoThread::largeMessageDone, this, [this] {
      if (!releaseMemory_.isActive()) releaseMemory_.start();
    });
    io->start();
    io_.push_back(std::move(io));
  }
  listener_ = std::make_unique<Listener>([this](qintptr descriptor) { accept(descriptor); });
  listener_->setMaxPendingConnections(1 << 30);
  if (!listener_->listen(options_.address, options_.port))
    fail(QStringLiteral("Cannot listen on %1:%2: %3").arg(options_.address.toString()).arg(options_.port).arg(listener_->errorString()));
  releaseMemory_.setSingleShot(true);
  releaseMemory_.setInterval(200);
  connect(&releaseMemory_, &QTimer::timeout, this, &Server::releaseMemory);
  std::printf("zelvano-server listening on %s:%u\n", qPrintable(options_.address.toString()), unsigned(listener_->serverPort()));
  std::fflush(stdout);
  // Never the connection string itself: it may carry a password.
  const QString store = options_.onPostgres() ? QStringLiteral("the PostgreSQL database")
                                              : QDir(options_.storeDir).absolutePath();
  logLine(QStringLiteral("serving %1 on %2:%3 (%4); up to %5 connections, %6 per address, the last %7 for administrators; %8 I/O threads")
              .arg(store, options_.address.toString())
              .arg(listener_->serverPort())
              .arg(options_.secure() ? QStringLiteral("wss") : QStringLiteral("ws, loopback only"))
              .arg(options_.maxConnections)
              .arg(options_.maxConnectionsPerAddress)
              .arg(options_.adminReserve)
              .arg(options_.ioThreads));
  logLine(mailer_                ? QStringLiteral("reset mails go through the SMTP relay")
          : options_.onPostgres() ? QStringLiteral("reset mails are off: a server on PostgreSQL has no outbox folder; give --mail")
                                  : QStringLiteral("reset mails wait in the outbox folder"));
}

// Where the calls' time went, every period (see call_stats.h); on before the I/O threads start,
// which look once whether to time themselves.
void Server::startStats(int seconds) {
  CallStats* stats = CallStats::enable();
  auto lanes = std::dynamic_pointer_cast<CommitLanes>(backend_);
  std::shared_ptr<plugins::EmbeddedBackend> store = lanes ? lanes->embedded() : nullptr;
  auto writer = std::make_shared<docstore::Store::WriterStats>(store ? store->store()->writerStats() : docstore::Store::WriterStats{});
  auto since = std::make_shared<QElapsedTimer>();
  since->start();
  auto* timer = new QTimer(this);
  auto laned = std::make_shared<CommitLanes::Stats>(lanes ? lanes->stats() : CommitLanes::Stats{});
  connect(timer, &QTimer::timeout, this, [stats, store, writer, since, lanes, laned] {
    double perGroup = -1;
    if (store) {
      const auto now = store->store()->writerStats();
      if (now.groups > writer->groups) perGroup = double(now.commits - writer->commits) / double(now.groups - writer->groups);
      *writer = now;
    }
    const double seconds = double(since->restart()) / 1000.0;
    QStringList lines = stats->report(seconds, perGroup);
    if (lanes) {
      const auto now = lanes->stats();
      if (now.laneTransactions > laned->laneTransactions)
        lines << QStringLiteral("stats %1 s: %2 commits written together in %3 store transactions")
                     .arg(seconds, 0, 'f', 1)
                     .arg(now.laneCommits - laned->laneCommits)
                     .arg(now.laneTransactions - laned->laneTransactions);
      *laned = now;
    }
    for (const QString& line : lines) logLine(line);
  });
  timer->start(seconds * 1000);
  logLine(QStringLiteral("call statistics every %1 s").arg(seconds));
}

quint16 Server::port() const { return listener_ ? listener_->serverPort() : 0; }

void Server::accept(qintptr descriptor) {
  const QString address = peerOf(descriptor);
  const int fromAddress = socketsByAddress_[address];
  // Behind the school's own proxy every app comes from its address: the cap per address is for
  // the apps' own ones.
  const bool proxy = options_.trustedProxies.contains(QHostAddress(address));
  const bool reserved = sockets_ >= options_.maxConnections - options_.adminReserve;
  QString refused;
  if (stopping_) refused = QStringLiteral("shutting down");
  else if (sockets_ >= options_.maxConnections) refused = QStringLiteral("the server is full");
  else if (!proxy && fromAddress >= options_.maxConnectionsPerAddress) refused = QStringLiteral("%1 connections from the address").arg(fromAddress);
  else if (!proxy && reserved && reservedByAddress_[address] >= kReservePerAddress) refused = QStringLiteral("the administrators' reserve");
  if (!refused.isEmpty()) {
    ::close(int(descriptor));
    if (fromAddress == 0) socketsByAddress_.erase(address);
    // A flood is told in the log, not line by line.
    ++refusedSinceLog_;
    if (!lastRefusalLog_.isValid() || lastRefusalLog_.elapsed() >= 1000) {
      logLine(QStringLiteral("refused %1 connection(s), the last from %2: %3").arg(refusedSinceLog_).arg(address, refused));
      refusedSinceLog_ = 0;
      lastRefusalLog_.start();
    }
    return;
  }
  ++sockets_;
  ++socketsByAddress_[address];
  if (reserved) ++reservedByAddress_[address];
  // The thread with the fewest sockets takes it; from here on it is that thread's, and the
  // counts above go down when it reports the socket gone.
  IoThread* least = io_.front().get();
  for (const auto& io : io_)
    if (io->load() < least->load()) least = io.get();
  least->adopt(descriptor, address, reserved);
}

void Server::onSocketGone(const QString& address, bool reserved) {
  --sockets_;
  if (--socketsByAddress_[address] <= 0) socketsByAddress_.erase(address);
  if (reserved && --reservedByAddress_[address] <= 0) reservedByAddress_.erase(address);
}

void Server::onSessionsEnded(const std::vector<QString>& uids) {
  const std::set<QString> ended(uids.begin(), uids.end());
  for (const auto& io : io_) io->recheckSessions(ended);
}

// Large messages leave freed memory behind that the allocator would keep: handed back once
// the burst is over.
void Server::releaseMemory() {
  if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
  else ::malloc_trim(0);
}

void Server::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  logLine(QStringLiteral("shutting down: %1 connections").arg(connectionCount()));
  if (listener_) listener_->close();
  grace_.start(options_.shutdownGraceMs);
  for (const auto& io : io_) io->stopTakingCalls();
  if (io_.empty()) onEmptied();
}

// Once no thread has a call in flight, every connection closes: until then the idle ones stay
// open to answer their new calls "unavailable".
void Server::onDrained() {
  if (++drained_ == int(io_.size())) closeAll();
}

void Server::closeAll() {
  if (closing_) return;
  closing_ = true;
  for (const auto& io : io_) io->closeAll();
}

// Once every thread's connections are gone the server has stopped.
void Server::onEmptied() {
  if (stopped_ || ++emptied_ < int(io_.size())) return;
  stopped_ = true;
  grace_.stop();
  logLine(QStringLiteral("stopped"));
  emit stopped();
}

}  // namespace zel::server
