// Students and administrators against a zelvano-server on 127.0.0.1, through the real frames.
//
// For each number of students (ZEL_BENCH_STUDENTS, default "500,2000"): a fresh store with the
// accounts, one free exam and a few pending payments; the server started as a separate process;
// every student connects and signs in, then all at once start the exam, sync their answers 10
// times (0.5–1.5 s apart, as a player does, only faster) and submit (their attempts are seeded as
// started: the start transaction, which counts every start on the one exam document, is not
// measured here). ZEL_BENCH_ADMINS (default 200) administrators keep the dashboard open all the
// while: it listens to what the app's dashboard and payments screen listen to (the newest
// attempts, payments, users and exams), nothing the product does not ask of the server.
// Reported: calls per second over the exam phase, p50/p99 latency of a sync, p50/p99 delay from
// a sync or submission of an attempt on the dashboard's list of newest attempts being sent to
// each dashboard's snapshot showing it, and the servers' resident memory per connection.
//
// ZEL_BENCH_POSTGRES_SERVERS (say "1,2,4") runs each count of students again with that many
// servers on one PostgreSQL database (a throwaway cluster, as the tests start it), the apps
// spread evenly over them: how throughput grows with servers. ZEL_BENCH_PAUSE_MS (default 500)
// is the shortest pause between a student's syncs (the longest is 1000 more); 0 sends them back
// to back, so that the servers, not the students, set the pace. ZEL_BENCH_SERVER_PROGRAM runs
// another build of zelvano-server (an older one, to compare side by side in one period).
// Before the exam phase every student syncs once, unmeasured (ZEL_BENCH_WARMUP=0 leaves that
// out): a server's connections to the database open, and their statements are prepared, on the
// first burst of calls, a cost paid once per server start that would otherwise weigh on the few
// seconds measured as if every call paid it. Each row also gives the CPU time the servers and the database's processes spent over the exam
// phase per call (and this process's, the clients'), how busy the machine was, and its load average at its end (the figures of a shared machine
// compare only beside the load they were taken under).
//
// ZEL_BENCH_PIN="db=0-1 clients=2-3 servers=4,5,6,7" pins each part to cores of its own, as
// separate machines would hold them: the database's processes (the postmaster and everything it
// starts), this process (the clients) and the k-th server to the k-th group of the servers' list
// (a group may be a range, "4-5,6-7"; with fewer groups than servers, groups are reused). On one
// shared machine, adding servers adds capacity only where nothing else takes their cores; pinned,
// each row also gives how busy each part's cores were over the exam phase, so that a row limited
// by the database or by the clients shows as such.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include <libpq-fe.h>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/envelope.h"
#include "platform/identity/identity_db.h"
#include "platform/identity/identity_service.h"
#include "platform/pgstore/postgres_backend.h"
#include "platform/pgstore/postgres_identity.h"
#include "platform/plugins/embedded_backend.h"
#include "tests/pgstore/pg_cluster.h"
#include "platform/plugins/relay_frames.h"

using namespace zel;
using plugins::relay::Frame;
using plugins::relay::Kind;

namespace {

const QString kDatabase = QString::fromLatin1(channels::kDatabase);
const QString kEvents = QString::fromLatin1(channels::kDatabaseEvents);
const QString kAuth = QString::fromLatin1(channels::kAuth);
constexpr int kSyncs = 10;
constexpr int kSubmitted = kSyncs + 1;
// The dashboard's list of the newest attempts holds this many.
constexpr int kRecentAttempts = 12;

// A sync's answers tell which sync it was, so that a dashboard's snapshot shows which write it
// reflects: q1 holds the step's remainder by 4, q2 its quotient.
Value::Map answersOfStep(int step) {
  return {{"q1", Value::List{QString(QChar('a' + step % 4))}}, {"q2", Value::List{QString(QChar('a' + step / 4))}}};
}

// The step an attempt's document reflects, 0 when none of the bench's writes.
int stepOf(const Value& doc) {
  if (doc["status"].toString() == QLatin1String("submitted")) return kSubmitted;
  const QString q1 = doc["answers"]["q1"].toList().empty() ? QString() : doc["answers"]["q1"].toList().front().toString();
  const QString q2 = doc["answers"]["q2"].toList().empty() ? QString() : doc["answers"]["q2"].toList().front().toString();
  if (q1.size() != 1 || q2.size() != 1) return 0;
  return (q2[0].unicode() - 'a') * 4 + (q1[0].unicode() - 'a');
}

int pauseMs() {
  static const int base = qEnvironmentVariableIsSet("ZEL_BENCH_PAUSE_MS") ? qEnvironmentVariableIntValue("ZEL_BENCH_PAUSE_MS") : 500;
  return base <= 0 ? 0 : base + int(QRandomGenerator::system()->bounded(1000));
}

qint64 nowUs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.nsecsElapsed() / 1000;
}

struct Stats {
  std::mutex m;
  std::vector<double> syncMs;
  std::vector<double> listenerMs;
  // When each write of an attempt was sent: attempt id → step (1–10 the syncs, 11 the submission).
  std::map<QString, std::map<int, qint64>> sentAtUs;
  std::atomic<int> signedIn{0};
  std::atomic<int> warmed{0};
  std::atomic<int> done{0};
  std::atomic<int> submissionsShown{0};
  std::atomic<int> failed{0};
  std::atomic<long> calls{0};
};

Value writes(const Value::List& list) { return Value(Value::Map{{"writes", Value(list)}}); }
Value write(const char* op, const QString& path, Value::Map data) {
  return Value(Value::Map{{"op", op}, {"path", path}, {"data", Value(std::move(data))}});
}

// One simulated app: signs in, then runs its script on its own socket.
class Client : public QObject {
 public:
  Client(Stats& stats, QUrl url, QString email, bool admin) : stats_(stats), url_(std::move(url)), email_(std::move(email)), admin_(admin) {}

  void open() {
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connect(socket_, &QWebSocket::connected, this, [this] {
      send(Frame{Kind::Hello, 0, {}, {}, {}});
      signIn();
    });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &Client::onFrame);
    socket_->open(url_);
  }

  // The attempt is in the store already (see runOnce): the exam starts with the first sync.
  void startExam() { nextSync(); }

  // One sync before the measured phase whose answers show no step (see stepOf): the servers'
  // connections to the database are open and their statements prepared before it.
  void warmUp() {
    call(kDatabase, "commit",
         writes({write("update", "attempts/ex_" + uid_, {{"answers", Value(answersOfStep(0))}, {"lastSeenAt", Value::serverTimestamp()}})}),
         [this](const Value&) { ++stats_.warmed; });
  }

 private:
  // The server lets only a few password checks of one address run at once, and every bench
  // client comes from 127.0.0.1: one turned away asks again a moment later, as a person would.
  void signIn() {
    call(
        kAuth, "signInWithEmailAndPassword", Value(Value::Map{{"email", email_}, {"password", "bench-pass"}}),
        [this](const Value& state) {
          uid_ = state["user"]["uid"].toString();
          ++stats_.signedIn;
          if (admin_) listen();
        },
        [this](const CloudException& e) {
          if (e.code() != QLatin1String("too-many-requests")) return false;
          QTimer::singleShot(50 + int(QRandomGenerator::system()->bounded(200)), this, [this] { signIn(); });
          return true;
        });
  }

  void nextSync() {
    if (syncs_ == kSyncs) return submit();
    QTimer::singleShot(pauseMs(), this, [this] {
      ++syncs_;
      const qint64 sent = nowUs();
      {
        std::lock_guard lock(stats_.m);
        stats_.sentAtUs["ex_" + uid_][syncs_] = sent;
      }
      call(kDatabase, "commit",
           writes({write("update", "attempts/ex_" + uid_, {{"answers", Value(answersOfStep(syncs_))}, {"markedForReview", Value::List{}},
                                                           {"lastSeenAt", Value::serverTimestamp()}})}),
           [this, sent](const Value&) {
             {
               std::lock_guard lock(stats_.m);
               stats_.syncMs.push_back(double(nowUs() - sent) / 1000.0);
             }
             nextSync();
           });
    });
  }

  void submit() {
    {
      std::lock_guard lock(stats_.m);
      stats_.sentAtUs["ex_" + uid_][kSubmitted] = nowUs();
    }
    call(kDatabase, "commit",
         writes({write("update", "attempts/ex_" + uid_,
                       {{"status", "submitted"}, {"submittedAt", Value::serverTimestamp()}, {"autoSubmitted", false},
                        {"answers", Value(Value::Map{{"q1", Value::List{"b"}}})}, {"markedForReview", Value::List{}}})}),
         [this](const Value&) { ++stats_.done; });
  }

  // The dashboard, as the app's admin home and payments screen open it: the newest attempts,
  // payments, users and exams. Only the attempts change while students sit the exam.
  void listen() {
    auto newest = [](const char* collection, const char* field, int limit) {
      return Value(Value::Map{{"collection", collection}, {"orderBy", field}, {"descending", true}, {"limit", limit}});
    };
    const Value queries[] = {newest("attempts", "startedAt", kRecentAttempts), newest("orders", "createdAt", 200),
                             newest("users", "createdAt", 6), newest("exams", "createdAt", 200)};
    int n = 0;
    for (const Value& query : queries) {
      call(kEvents, "listen",
           Value(Value::Map{{"id", QString::number(++n)}, {"args", Value(Value::Map{{"kind", "query"}, {"query", query}})}}),
           [](const Value&) {});
    }
  }

  void onPush(const QByteArray& payload) {
    const qint64 at = nowUs();
    try {
      const auto e = engine::envelope::openEvent(payload);
      if (e.kind != engine::envelope::Event::Kind::Data) {
        ++stats_.failed;
        return;
      }
      std::lock_guard lock(stats_.m);
      for (const auto& d : e.value["docs"].toList()) {
        const QString path = d["path"].toString();
        if (!path.startsWith(QLatin1String("attempts/"))) continue;
        const QString id = path.section('/', -1);
        const int step = stepOf(d["data"]);
        if (step == 0 || !seen_.insert({id, step}).second) continue;
        auto it = stats_.sentAtUs.find(id);
        if (it == stats_.sentAtUs.end()) continue;
        auto sent = it->second.find(step);
        if (sent != it->second.end()) stats_.listenerMs.push_back(double(at - sent->second) / 1000.0);
        if (step == kSubmitted) ++stats_.submissionsShown;
      }
    } catch (const CloudException&) {
      ++stats_.failed;
    }
  }

  // `failed` may take an error on itself (true); the others count as failed calls.
  void call(const QString& channel, const char* method, const Value& args, std::function<void(const Value&)> then,
            std::function<bool(const CloudException&)> failed = {}) {
    const uint32_t id = ++nextId_;
    pending_[id] = {std::move(then), std::move(failed)};
    ++stats_.calls;
    send(Frame{Kind::Call, id, channel, uid_, engine::envelope::call(QString::fromLatin1(method), args)});
  }

  void send(const Frame& f) { socket_->sendBinaryMessage(plugins::relay::encode(f)); }

  void onFrame(const QByteArray& bytes) {
    const auto f = plugins::relay::decode(bytes);
    if (!f) return;
    if (f->kind == Kind::Push) return onPush(f->payload);
    if (f->kind != Kind::Reply) return;
    auto it = pending_.find(f->id);
    if (it == pending_.end()) return;
    auto [then, failed] = std::move(it->second);
    pending_.erase(it);
    try {
      then(engine::envelope::openReply(f->payload));
    } catch (const CloudException& e) {
      if (failed && failed(e)) return;
      if (++stats_.failed <= 5) std::fprintf(stderr, "call failed: %s %s\n", qPrintable(e.code()), qPrintable(e.message()));
    }
  }

  Stats& stats_;
  QUrl url_;
  QString email_;
  bool admin_;
  QWebSocket* socket_ = nullptr;
  QString uid_;
  uint32_t nextId_ = 0;
  int syncs_ = 0;
  std::map<uint32_t, std::pair<std::function<void(const Value&)>, std::function<bool(const CloudException&)>>> pending_;
  std::set<std::pair<QString, int>> seen_;  // (attempt, step) this dashboard has shown
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

long residentKb(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return 0;
}

// CPU time of a process in ms (its own threads; with `reaped`, also its children that ended).
double cpuMs(qint64 pid, bool reaped, qint64* parent = nullptr) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = f.readAll();
  // The name in parentheses may hold spaces: fields are counted after its closing one.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 15) return 0;
  if (parent) *parent = fields[1].toLongLong();
  double ticks = fields[11].toDouble() + fields[12].toDouble();
  if (reaped) ticks += fields[13].toDouble() + fields[14].toDouble();
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The database's CPU time: the main process, its live children (a connection's backend, the
// writer, the log writer) and those that ended.
double postgresCpuMs(qint64 postmaster) {
  if (postmaster <= 0) return 0;
  double ms = cpuMs(postmaster, true);
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number || pid == postmaster) continue;
    qint64 parent = 0;
    const double own = cpuMs(pid, false, &parent);
    if (parent == postmaster) ms += own;
  }
  return ms;
}

// The machine's CPU time, busy and in all, in ticks of every core (/proc/stat): how much of the
// machine was busy over a phase, whoever kept it so. Clients, servers and the database share
// one machine here, so throughput stops growing with servers once it is all busy.
struct MachineCpu {
  double busy = 0, total = 0;
};
MachineCpu machineCpu() {
  QFile f(QStringLiteral("/proc/stat"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QList<QByteArray> fields = f.readLine().simplified().split(' ');
  MachineCpu m;
  // user nice system idle iowait irq softirq steal (guest time is counted in user already)
  for (int i = 1; i < fields.size() && i <= 8; ++i) {
    const double v = fields[i].toDouble();
    m.total += v;
    if (i != 4 && i != 5) m.busy += v;  // idle and iowait are not busy
  }
  return m;
}

QString loadAverage() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

// The database's statement statistics: reset (top 0) or the `top` costliest since, to stderr.
void statements(const QString& conninfo, int top) {
  if (conninfo.isEmpty() || !qEnvironmentVariableIsSet("ZEL_BENCH_STATEMENTS")) return;
  PGconn* c = PQconnectdb(conninfo.toUtf8().constData());
  auto exec = [c](const QByteArray& sql) {
    PGresult* r = PQexec(c, sql.constData());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        for (int j = 0; j < PQnfields(r); ++j) std::fprintf(stderr, "%s%s", j ? " | " : "", PQgetvalue(r, i, j));
        std::fprintf(stderr, "\n");
      }
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "statements: %s", PQresultErrorMessage(r));
    }
    PQclear(r);
  };
  // In public: every run's schema sees it there (made in the first run's own schema, the
  // later runs, each in a schema of its own, would not find it).
  exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements SCHEMA public");
  if (top == 0) {
    exec("SELECT public.pg_stat_statements_reset()");
  } else {
    std::fprintf(stderr, "calls | exec ms | plan ms | plans | rows | statement\n");
    exec("SELECT calls, round(total_exec_time::numeric, 1), round(total_plan_time::numeric, 1), plans, rows, "
         "left(regexp_replace(query, '\\s+', ' ', 'g'), 160) FROM public.pg_stat_statements "
         "ORDER BY total_exec_time + total_plan_time DESC LIMIT " + QByteArray::number(top));
  }
  PQfinish(c);
}

// Cores given to each part of the run by ZEL_BENCH_PIN (empty: not pinned).
struct Pinning {
  std::vector<int> database, clients;
  std::vector<std::vector<int>> servers;
  bool on() const { return !database.empty() || !clients.empty() || !servers.empty(); }
  std::vector<int> server(int k) const { return servers.empty() ? std::vector<int>{} : servers[size_t(k) % servers.size()]; }
};

// "0-1" or "3" → the cores it names.
std::vector<int> coresOf(const QString& range) {
  std::vector<int> cores;
  const QStringList ends = range.split('-');
  bool ok1 = false, ok2 = false;
  const int from = ends.value(0).toInt(&ok1), to = ends.size() > 1 ? ends[1].toInt(&ok2) : from;
  if (!ok1 || (ends.size() > 1 && !ok2) || ends.size() > 2 || from < 0 || to < from || to >= CPU_SETSIZE) {
    std::fprintf(stderr, "ZEL_BENCH_PIN: bad cores \"%s\"\n", qPrintable(range));
    std::exit(2);
  }
  for (int c = from; c <= to; ++c) cores.push_back(c);
  return cores;
}

const Pinning& pinning() {
  static const Pinning p = [] {
    Pinning p;
    for (const QString& part : qEnvironmentVariable("ZEL_BENCH_PIN").split(' ', Qt::SkipEmptyParts)) {
      const QString name = part.section('=', 0, 0), value = part.section('=', 1);
      if (name == QLatin1String("db")) p.database = coresOf(value);
      else if (name == QLatin1String("clients")) p.clients = coresOf(value);
      else if (name == QLatin1String("servers"))
        for (const QString& group : value.split(',', Qt::SkipEmptyParts)) p.servers.push_back(coresOf(group));
      else {
        std::fprintf(stderr, "ZEL_BENCH_PIN: unknown part \"%s\" (db, clients, servers)\n", qPrintable(name));
        std::exit(2);
      }
    }
    return p;
  }();
  return p;
}

QString coresText(const std::vector<int>& cores) {
  if (cores.empty()) return QStringLiteral("any");
  QStringList parts;
  for (size_t i = 0; i < cores.size();) {
    size_t j = i;
    while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
    parts << (j == i ? QString::number(cores[i]) : QStringLiteral("%1-%2").arg(cores[i]).arg(cores[j]));
    i = j + 1;
  }
  return parts.join(',');
}

// Pins one thread or single-threaded process (0: the calling thread); threads it starts later
// inherit the cores.
void pin(pid_t pid, const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  if (sched_setaffinity(pid, sizeof set, &set) != 0) std::fprintf(stderr, "cannot pin %d to cores %s\n", int(pid), qPrintable(coresText(cores)));
}

// The postmaster and its children (backends, writer, checkpointer...), each a process of one
// thread; backends forked later inherit the postmaster's cores.
void pinDatabase(qint64 postmaster) {
  const auto& cores = pinning().database;
  if (postmaster <= 0 || cores.empty()) return;
  pin(pid_t(postmaster), cores);
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    qint64 parent = 0;
    if (number && pid != postmaster && (cpuMs(pid, false, &parent), parent == postmaster)) pin(pid_t(pid), cores);
  }
}

// Busy and total ticks of each core (/proc/stat's cpuN lines).
std::map<int, MachineCpu> coreCpu() {
  std::map<int, MachineCpu> cores;
  QFile f(QStringLiteral("/proc/stat"));
  if (!f.open(QIODevice::ReadOnly)) return cores;
  for (const QByteArray& raw : f.readAll().split('\n')) {
    if (!raw.startsWith("cpu") || raw.startsWith("cpu ")) continue;
    const QList<QByteArray> fields = raw.simplified().split(' ');
    MachineCpu m;
    for (int i = 1; i < fields.size() && i <= 8; ++i) {
      const double v = fields[i].toDouble();
      m.total += v;
      if (i != 4 && i != 5) m.busy += v;
    }
    cores[fields[0].mid(3).toInt()] = m;
  }
  return cores;
}

// How busy the given cores were between two readings, in percent.
double busyShare(const std::map<int, MachineCpu>& before, const std::map<int, MachineCpu>& after, const std::vector<int>& cores) {
  double busy = 0, total = 0;
  for (int c : cores) {
    auto b = before.find(c), a = after.find(c);
    if (b == before.end() || a == after.end()) continue;
    busy += a->second.busy - b->second.busy;
    total += a->second.total - b->second.total;
  }
  return total > 0 ? 100.0 * busy / total : 0;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// pgServers 0: one server on a store folder; otherwise that many on one PostgreSQL database.
void runOnce(int students, int admins, int pgServers) {
  QTemporaryDir dir;
  const QString store = dir.filePath("store");
  QDir().mkpath(store);
  QString conninfo;
  test::PgCluster* cluster = nullptr;
  if (pgServers > 0) {
    QString whyNot;
    cluster = test::PgCluster::shared(&whyNot);
    if (!cluster) {
      std::fprintf(stderr, "no PostgreSQL: %s\n", qPrintable(whyNot));
      return;
    }
    conninfo = cluster->freshSchema();
    pinDatabase(cluster->postmasterPid());
  }
  {
    identity::IdentityOptions o;
    o.folder = store;
    o.passwordCost = identity::PasswordCost::minimal();
    std::shared_ptr<pgstore::PostgresIdentityStore> pgAccounts;
    if (pgServers > 0) {
      pgAccounts = pgstore::PostgresIdentityStore::open(conninfo);
      o.openDatabase = [pgAccounts] { return pgAccounts->connect(); };
    }
    identity::IdentityService accounts(std::move(o));
    std::shared_ptr<plugins::DatabaseBackend> backend;
    if (pgServers > 0) backend = pgstore::PostgresBackend::open(conninfo);
    else backend = plugins::EmbeddedBackend::open(QDir(store).filePath("documents.sqlite"));
    std::vector<plugins::WriteSpec> docs;
    auto flush = [&] {
      backend->commit(docs, {});
      docs.clear();
    };
    const Timestamp now = Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch());
    for (int i = 0; i < students + admins; ++i) {
      const bool admin = i >= students;
      const QString email = QStringLiteral("%1%2@bench.school").arg(admin ? "admin" : "student").arg(i);
      const QString uid = accounts.createAccount(email, "bench-pass").uid;
      docs.push_back({plugins::WriteOp::Set, "users/" + uid,
                      Value::Map{{"name", email}, {"role", admin ? "admin" : "student"}, {"isActive", true},
                                 {"createdAt", Value(Timestamp::fromMillis(now.toMillis() - i * 1000))}},
                      {}});
      if (!admin) {
        docs.push_back({plugins::WriteOp::Set, "attempts/ex_" + uid,
                        Value::Map{{"examId", "ex"}, {"studentId", uid}, {"studentName", email}, {"status", "in_progress"},
                                   // Student 0 started last: the first ones fill the dashboard's list.
                                   {"startedAt", Value(Timestamp::fromMillis(now.toMillis() - i * 1000))}, {"questionOrder", Value::List{"q1", "q2", "q3"}},
                                   {"optionOrders", Value::Map{}}, {"answers", Value::Map{}}, {"markedForReview", Value::List{}},
                                   {"violationCount", 0}, {"violations", Value::List{}}, {"autoSubmitted", false}},
                        {}});
      }
      // A few payments wait for an administrator, as on a school's busy morning.
      if (!admin && i % 20 == 0) {
        docs.push_back({plugins::WriteOp::Set, "orders/o_" + uid,
                        Value::Map{{"studentId", uid}, {"studentName", email}, {"examId", "ex"}, {"examTitle", "Bench"},
                                   {"amountInr", 100}, {"utr", QStringLiteral("%1").arg(100000000000LL + i)},
                                   {"status", "pending"}, {"createdAt", Value(Timestamp::fromMillis(now.toMillis() - i * 1000))}},
                        {}});
      }
      if (docs.size() >= 390) flush();
    }
    docs.push_back({plugins::WriteOp::Set, "exams/ex",
                    Value::Map{{"title", "Bench"}, {"status", "published"}, {"priceInr", 0}, {"questionCount", 3},
                               {"durationMin", 120}, {"attemptCount", students}, {"createdAt", Value(now)}},
                    {}});
    for (const char* q : {"q1", "q2", "q3"})
      docs.push_back({plugins::WriteOp::Set, QStringLiteral("exams/ex/questions/") + q,
                      Value::Map{{"order", 0}, {"text", "?"}}, {}});
    flush();
  }

  std::fprintf(stderr, "[%d students] store ready\n", students);
  const int serverCount = std::max(1, pgServers);
  std::vector<std::unique_ptr<QProcess>> servers;
  std::vector<QUrl> urls;
  long baseKb = 0;
  for (int k = 0; k < serverCount; ++k) {
    auto server = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The accounts' hashes are the cheap kind; the server keeps them so instead of upgrading each
    // at its first sign-in.
    env.insert("ZELVANO_SERVER_CHEAP_PASSWORDS", "1");
    server->setProcessEnvironment(env);
    server->setProcessChannelMode(QProcess::SeparateChannels);
    // Pinned before it runs: the affinity of a process's threads is each thread's own, and
    // those the server starts inherit its main thread's.
    const std::vector<int> cores = pinning().server(k);
    if (!cores.empty()) server->setChildProcessModifier([cores] { pin(0, cores); });
    server->setStandardErrorFile(dir.filePath(QStringLiteral("server%1.log").arg(k)));
    // Every bench client comes from 127.0.0.1: the per-address cap must let them all in.
    QStringList args{"--listen", "127.0.0.1:0", "--connections-per-address", QString::number(students + admins + 50)};
    if (pgServers > 0) args << "--postgres" << conninfo;
    else args << "--store" << store;
    server->start(qEnvironmentVariable("ZEL_BENCH_SERVER_PROGRAM", QStringLiteral(ZEL_SERVER_PROGRAM)), args);
    QByteArray out;
    static const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    if (!waitFor([&] { out += server->readAllStandardOutput(); return listening.match(QString::fromUtf8(out)).hasMatch(); }, 20000)) {
      std::fprintf(stderr, "the server did not start\n");
      return;
    }
    urls.emplace_back(QStringLiteral("ws://127.0.0.1:%1").arg(listening.match(QString::fromUtf8(out)).captured(1)));
    servers.push_back(std::move(server));
  }
  waitFor([] { return false; }, 300);
  for (const auto& server : servers) baseKb += residentKb(server->processId());

  // Clients spread over a few threads, each with its own event loop.
  Stats stats;
  const int threads = 3;
  std::vector<QThread*> loops;
  std::vector<std::vector<Client*>> clients(threads);
  // The clients' threads take their cores from this one as they start; it goes back to its own.
  cpu_set_t own;
  sched_getaffinity(0, sizeof own, &own);
  pin(0, pinning().clients);
  for (int t = 0; t < threads; ++t) {
    loops.push_back(new QThread);
    loops.back()->start();
  }
  sched_setaffinity(0, sizeof own, &own);
  std::vector<Client*> studentClients;
  for (int i = 0; i < students + admins; ++i) {
    const bool admin = i >= students;
    auto* c = new Client(stats, urls[size_t(i) % urls.size()], QStringLiteral("%1%2@bench.school").arg(admin ? "admin" : "student").arg(i), admin);
    c->moveToThread(loops[i % threads]);
    if (!admin) studentClients.push_back(c);
    clients[i % threads].push_back(c);
    QMetaObject::invokeMethod(c, [c] { c->open(); });
    if (i % 50 == 49) waitFor([&] { return stats.signedIn >= i - 200; }, 20000);  // no stampede of handshakes
  }
  if (!waitFor([&] { return stats.signedIn == students + admins; }, 120000)) {
    std::fprintf(stderr, "only %d of %d signed in\n", stats.signedIn.load(), students + admins);
  }
  std::fprintf(stderr, "[%d students] %d signed in\n", students, stats.signedIn.load());
  waitFor([] { return false; }, 500);
  long peakKb = 0;
  for (const auto& server : servers) peakKb += residentKb(server->processId());

  if (!qEnvironmentVariableIsSet("ZEL_BENCH_WARMUP") || qEnvironmentVariableIntValue("ZEL_BENCH_WARMUP") != 0) {
    for (Client* c : studentClients) QMetaObject::invokeMethod(c, [c] { c->warmUp(); });
    if (!waitFor([&] { return stats.warmed >= students; }, 120000))
      std::fprintf(stderr, "only %d of %d warm-up syncs answered\n", stats.warmed.load(), students);
    waitFor([] { return false; }, 500);
  }

  const qint64 postmaster = cluster ? cluster->postmasterPid() : 0;
  auto serversCpuMs = [&] {
    double ms = 0;
    for (const auto& server : servers) ms += cpuMs(server->processId(), false);
    return ms;
  };
  const double serverCpuBefore = serversCpuMs(), pgCpuBefore = postgresCpuMs(postmaster), clientCpuBefore = cpuMs(getpid(), false);
  const MachineCpu machineBefore = machineCpu();
  const auto coresBefore = coreCpu();
  statements(conninfo, 0);
  stats.calls = 0;
  QElapsedTimer phase;
  phase.start();
  for (Client* c : studentClients) QMetaObject::invokeMethod(c, [c] { c->startExam(); });
  QElapsedTimer report;
  report.start();
  waitFor([&] {
    if (report.elapsed() > 10000) {
      report.restart();
      std::fprintf(stderr, "[%d students] %d submitted, %ld calls, %d failed\n", students, stats.done.load(),
                   stats.calls.load(), stats.failed.load());
    }
    return stats.done >= students;
  }, 120000);
  const double seconds = double(phase.elapsed()) / 1000.0;
  const double serverCpu = serversCpuMs() - serverCpuBefore, pgCpu = postgresCpuMs(postmaster) - pgCpuBefore;
  const double clientCpu = cpuMs(getpid(), false) - clientCpuBefore;
  const MachineCpu machineAfter = machineCpu();
  const auto coresAfter = coreCpu();
  const double machineBusy = machineAfter.total > machineBefore.total
                                 ? 100.0 * (machineAfter.busy - machineBefore.busy) / (machineAfter.total - machineBefore.total)
                                 : 0;
  const long phaseCalls = std::max(1L, stats.calls.load());
  const QString load = loadAverage();
  statements(conninfo, 15);
  std::fprintf(stderr, "[%d students] exam phase over in %.1f s\n", students, seconds);
  waitFor([&] {
    std::lock_guard lock(stats.m);
    // Until every dashboard shows the submissions on its list of newest attempts.
    return stats.submissionsShown >= std::min(students, kRecentAttempts) * admins;
  }, 5000);

  {
    // Released before the clients' threads are stopped: they take it as they wind down.
    std::lock_guard lock(stats.m);
    const QString where = pgServers > 0 ? QStringLiteral("%1 on PostgreSQL").arg(pgServers) : QStringLiteral("1 on SQLite");
    // Pinned: which cores each part had and how busy they were (database / clients / servers).
    QString cores = QStringLiteral("-"), coresBusy = QStringLiteral("-");
    if (pinning().on()) {
      std::vector<int> serverCores;
      QStringList groups;
      for (int k = 0; k < serverCount; ++k) {
        const auto group = pinning().server(k);
        groups << coresText(group);
        for (int c : group)
          if (std::find(serverCores.begin(), serverCores.end(), c) == serverCores.end()) serverCores.push_back(c);
      }
      cores = QStringLiteral("db %1, clients %2, servers %3").arg(coresText(pinning().database), coresText(pinning().clients), groups.join('/'));
      coresBusy = QStringLiteral("%1 / %2 / %3")
                      .arg(busyShare(coresBefore, coresAfter, pinning().database), 0, 'f', 0)
                      .arg(busyShare(coresBefore, coresAfter, pinning().clients), 0, 'f', 0)
                      .arg(busyShare(coresBefore, coresAfter, serverCores), 0, 'f', 0);
    }
    std::printf("| %s | %5d | %4d | %8.0f | %5.2f | %5.2f | %5.2f | %3.0f | %s | %s | %6.2f | %6.2f | %7.1f | %7.1f | %6.0f | %s | %s\n", qPrintable(where),
                students, admins, double(stats.calls.load()) / seconds, serverCpu / double(phaseCalls), pgCpu / double(phaseCalls),
                clientCpu / double(phaseCalls), machineBusy, qPrintable(cores), qPrintable(coresBusy), percentile(stats.syncMs, 0.5), percentile(stats.syncMs, 0.99),
                percentile(stats.listenerMs, 0.5), percentile(stats.listenerMs, 0.99),
                double(peakKb - baseKb) / double(students + admins), qPrintable(load),
                stats.failed ? qPrintable(QStringLiteral("%1 failed calls").arg(stats.failed.load())) : "");
    std::fflush(stdout);
  }

  for (int t = 0; t < threads; ++t) {
    for (Client* c : clients[t]) QMetaObject::invokeMethod(c, [c] { delete c; });
    loops[t]->quit();
    loops[t]->wait();
    delete loops[t];
  }
  std::fprintf(stderr, "[%d students] clients closed\n", students);
  for (const auto& server : servers) server->terminate();
  for (const auto& server : servers) server->waitForFinished(60000);
  std::fprintf(stderr, "[%d students] server stopped\n", students);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString counts = qEnvironmentVariable("ZEL_BENCH_STUDENTS", "500,2000");
  const int admins = qEnvironmentVariableIntValue("ZEL_BENCH_ADMINS") > 0 ? qEnvironmentVariableIntValue("ZEL_BENCH_ADMINS") : 200;
  std::printf("| servers | students | admins | calls/s | server CPU ms/call | database CPU ms/call | clients' CPU ms/call | machine busy %% | cores | busy %% of db / clients / servers cores | "
              "sync p50 ms | sync p99 ms | listener p50 ms | listener p99 ms | server KB/connection | load average | |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  const QString pgCounts = qEnvironmentVariable("ZEL_BENCH_POSTGRES_SERVERS");
  for (const QString& n : counts.split(',')) {
    if (pgCounts.isEmpty()) runOnce(n.toInt(), admins, 0);
    for (const QString& k : pgCounts.split(',', Qt::SkipEmptyParts)) runOnce(n.toInt(), admins, k.toInt());
  }
  test::PgCluster::shutdownShared();
  return 0;
}
