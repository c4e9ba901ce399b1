/*
 * Runs one PostgreSQL server per test process in a temporary folder and hands out connection
 * strings to fresh schemas in it. shared() builds it lazily through init(): find the server
 * binaries, clear clusters left by dead earlier runs, run initdb, start() the server, then check a
 * connection. A failed build is remembered, so later calls report the same reason without trying
 * again. Each folder holds an owner file with the creating pid, which removeOrphans reads to tell
 * abandoned clusters from live ones. shutdownShared() and remove() stop the server and delete the
 * folder.
 */
#include "pg_cluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <memory>

namespace zel::test {

namespace {

// The server listens on no TCP address, only on a Unix socket in the cluster folder, whose file
// name takes this port number.
constexpr int kPort = 54329;

// Holds the one shared cluster for the process; shutdownShared() resets it so a later shared()
// builds a new one.
std::unique_ptr<PgCluster>& instance() {
  static std::unique_ptr<PgCluster> c;
  return c;
}

QString serverBinDir() {
  if (QFileInfo::exists(QStringLiteral("/usr/lib/postgresql/15/bin/initdb"))) return QStringLiteral("/usr/lib/postgresql/15/bin");
  const QDir root(QStringLiteral("/usr/lib/postgresql"));
  // Takes the first version folder that has initdb, in reverse name order (for example 16 before
  // 14).
  for (const QString& v : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed))
    if (QFileInfo::exists(root.filePath(v + QStringLiteral("/bin/initdb")))) return root.filePath(v + QStringLiteral("/bin"));
  return {};
}

// Runs a program, as `user` when set; returns its output on failure through *error.
bool runAs(const QString& user, const QString& program, QStringList args, QString* error, int timeoutMs = 60000) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  if (user.isEmpty()) {
    p.start(program, args);
  } else {
    // The prepends run in reverse, giving `runuser -u user -- program args...`.
    args.prepend(program);
    args.prepend(QStringLiteral("--"));
    args.prepend(user);
    args.prepend(QStringLiteral("-u"));
    p.start(QStringLiteral("runuser"), args);
  }
  // A timeout, a crash and a nonzero exit all count as failure, and the merged output becomes the
  // error text.
  if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    if (error) *error = program + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll()).trimmed();
    return false;
  }
  return true;
}

// Clusters of earlier runs whose test binary died before its teardown (killed by a timeout,
// a crash): their server would otherwise run on forever.
void removeOrphans(const QString& bin) {
  const QDir tmp = QDir::temp();
  for (const QString& name : tmp.entryList({QStringLiteral("zel-pg-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString dir = tmp.filePath(name);
    QFile owner(dir + QStringLiteral("/owner"));
    if (!owner.open(QIODevice::ReadOnly)) continue;
    const pid_t pid = pid_t(owner.readAll().trimmed().toLongLong());
    // Skips the folder when the pid is unreadable, when kill succeeds because the process lives,
    // or when kill fails with anything but ESRCH (such as EPERM for a live process of another
    // user). Only ESRCH shows that the owner is gone.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const QFileInfo data(dir + QStringLiteral("/data"));
    // The server is stopped only if postmaster.pid is present. As root, pg_ctl runs as the data
    // folder's owner.
    if (QFileInfo::exists(dir + QStringLiteral("/data/postmaster.pid")))
      runAs(geteuid() == 0 ? data.owner() : QString(), bin + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), data.filePath(), QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")},
            nullptr);
    QDir(dir).removeRecursively();
  }
}

}  // namespace

PgCluster* PgCluster::shared(QString* whyNot, bool* installed) {
  // Static, so a failed init is reported on every later call instead of being retried.
  static QString failure;
  if (installed) *installed = !serverBinDir().isEmpty();
  auto& c = instance();
  if (c) return c.get();
  if (!failure.isEmpty()) {
    *whyNot = failure;
    return nullptr;
  }
  auto fresh = std::unique_ptr<PgCluster>(new PgCluster);
  if (!fresh->init(&failure)) {
    // Deletes whatever folder init made before it failed.
    fresh->remove();
    *whyNot = failure;
    return nullptr;
  }
  c = std::move(fresh);
  return c.get();
}

void PgCluster::shutdownShared() {
  auto& c = instance();
  if (!c) return;
  c->remove();
  c.reset();
}

bool PgCluster::init(QString* whyNot) {
  bin_ = serverBinDir();
  if (bin_.isEmpty()) {
    *whyNot = QStringLiteral("PostgreSQL is not installed (no initdb under /usr/lib/postgresql); scripts/setup installs it.");
    return false;
  }
  removeOrphans(bin_);
  QByteArray tmpl = QDir::temp().filePath(QStringLiteral("zel-pg-XXXXXX")).toLocal8Bit();
  // mkdtemp writes the unique suffix into tmpl in place, so tmpl then names the new folder.
  if (!mkdtemp(tmpl.data())) {
    *whyNot = QStringLiteral("Cannot make a temporary folder for the cluster.");
    return false;
  }
  dir_ = QString::fromLocal8Bit(tmpl);
  QFile owner(dir_ + QStringLiteral("/owner"));
  // Records this process's pid for removeOrphans in later runs.
  if (owner.open(QIODevice::WriteOnly)) owner.write(QByteArray::number(qlonglong(getpid())));
  owner.close();
  if (geteuid() == 0) {
    // As root, the server runs as an unprivileged account, `nobody` if present, else a system user
    // created here.
    user_ = getpwnam("nobody") ? QStringLiteral("nobody") : QStringLiteral("zelvano-test");
    if (!getpwnam(user_.toLocal8Bit().constData()) &&
        !runAs({}, QStringLiteral("useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"), user_}, whyNot))
      return false;
    if (!runAs({}, QStringLiteral("chown"), {user_, dir_}, whyNot)) return false;
  }
  // Trust authentication and the superuser `zelvano` let every test connect without a password.
  if (!runAs(user_, bin_ + QStringLiteral("/initdb"),
             {QStringLiteral("-D"), dir_ + QStringLiteral("/data"), QStringLiteral("-U"), QStringLiteral("zelvano"),
              QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--locale=C"), QStringLiteral("--no-sync")},
             whyNot))
    return false;
  if (!start(whyNot)) return false;
  // A directory as host means the Unix socket in that directory.
  PGconn* c = PQconnectdb(QStringLiteral("host=%1 port=%2 user=zelvano dbname=postgres").arg(dir_).arg(kPort).toUtf8().constData());
  const bool up = PQstatus(c) == CONNECTION_OK;
  if (!up) *whyNot = QStringLiteral("The test cluster did not start: ") + QString::fromUtf8(PQerrorMessage(c));
  PQfinish(c);
  return up;
}

bool PgCluster::start(QString* error) {
  // No fsync: a test cluster needs no protection from power loss, and a kill leaves what the
  // operating system holds. Commits still wait for their WAL write (synchronous_commit).
  const QString options = QStringLiteral("-k %1 -p %2 -c listen_addresses='' -c fsync=off -c full_page_writes=off -c max_connections=150")
                              .arg(dir_)
                              .arg(kPort) +
                          // More settings for one run, such as statistics to see where a benchmark's time goes.
                          (qEnvironmentVariableIsSet("ZEL_TEST_PG_OPTIONS") ? QLatin1Char(' ') + qEnvironmentVariable("ZEL_TEST_PG_OPTIONS") : QString());
  return runAs(user_, bin_ + QStringLiteral("/pg_ctl"),
             {QStringLiteral("-D"), dir_ + QStringLiteral("/data"), QStringLiteral("-l"), dir_ + QStringLiteral("/log"),
              QStringLiteral("-o"), options, QStringLiteral("-w"), QStringLiteral("start")},
             error);
}

bool PgCluster::kill(QString* error) {
  // Immediate mode ends the server without a clean shutdown, as a crash would.
  return runAs(user_, bin_ + QStringLiteral("/pg_ctl"),
               {QStringLiteral("-D"), dir_ + QStringLiteral("/data"), QStringLiteral("-m"), QStringLiteral("immediate"),
                QStringLiteral("-w"), QStringLiteral("stop")},
               error);
}

QString PgCluster::freshSchema(QString* error) {
  const QString base = QStringLiteral("host=%1 port=%2 user=zelvano dbname=postgres").arg(dir_).arg(kPort);
  // Each call makes a new schema t1, t2, and so on. The returned string sets search_path to it, so
  // tests sharing the cluster do not see each other's tables. The string is returned even when
  // CREATE SCHEMA fails.
  const QString schema = QStringLiteral("t%1").arg(++schemas_);
  PGconn* c = PQconnectdb(base.toUtf8().constData());
  PGresult* r = PQexec(c, QStringLiteral("CREATE SCHEMA %1").arg(schema).toUtf8().constData());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && error) *error = QString::fromUtf8(PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
  return base + QStringLiteral(" options='-c search_path=%1'").arg(schema);
}

long long PgCluster::postmasterPid() const {
  QFile f(dir_ + QStringLiteral("/data/postmaster.pid"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  // The first line of postmaster.pid is the server's pid; the result is 0 when the file is absent.
  return f.readLine().trimmed().toLongLong();
}

void PgCluster::remove() {
  // An empty dir_ means nothing was made or it was already removed, so a repeated call does
  // nothing.
  if (dir_.isEmpty()) return;
  if (QFileInfo::exists(dir_ + QStringLiteral("/data/postmaster.pid"))) kill(nullptr);
  QDir(dir_).removeRecursively();
  dir_.clear();
}

}  // namespace zel::test
