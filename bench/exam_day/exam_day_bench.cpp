// Exam day on one zelvano-server (SQLite store) on 127.0.0.1, through the app's real frames.
//
// Exam mode, for each number of students in ZEL_EXAM_STUDENTS (default "1000,5000"):
//  - a fresh store: the students' and ZEL_EXAM_ADMINS (default 50) administrators' accounts, a few
//    pending payments, one free published exam of three questions whose "attemptCount" is 0 and
//    no attempt at all;
//  - the server started as its own process (its descriptor limit raised with the bench's);
//  - the administrators sign in and open what the dashboard and the payments screen listen to
//    (the newest attempts, payments, users and exams); the students sign in over a short ramp
//    (ZEL_EXAM_RAMP_S, default N/200 s, at least 10) and open what the exam page listens to
//    (their profile, their attempt, their orders);
//  - every student presses Start within the same second and runs the app's start as the
//    attempt service does, call for call: read the attempt, read the paper in order, the start
//    transaction (read the attempt, read the exam beside it, then one commit that checks the
//    attempt is still absent, creates it and adds one to the exam's count; on a conflict again
//    after 10 × try ms, at most 5 tries in 30 s) and the reads of the attempt until it shows the
//    server's start time. A start refused
//    after its tries is pressed again a second later, as a student would;
//  - the player opens as it does (the paper, the attempt, a listen on the attempt, the
//    heartbeat) and syncs every 20 s, the player's own pace; the exam lasts ZEL_EXAM_MINUTES
//    (default 3): time is compressed only by shortening the exam. Each student hands in at a
//    random moment of the last minute (the submission rush).
// Reported per row: the time from the first press until every student had started, start
// p50/p99 (press → the start time seen, as the player waits for it), presses refused, sync p99,
// submit p99, the dashboards' delay (a write of one of the newest attempts → the snapshot that
// shows it, p50/p99), the server's CPU (cores, over the start's first 10 s and over the exam) and
// its resident memory per connection (before the press and at the end), and the clients' own
// CPU and how long their threads waited for a core, so that a slow client shows as such.
//
// Saturation mode (ZEL_EXAM_MODE=saturation): the attempts are seeded as started, every student
// signs in as above, then ZEL_EXAM_SAT_CLIENTS (default 400) of them sync back to back for
// ZEL_EXAM_SAT_SECONDS (default 20): syncs per second and the sync p50/p99.
//
// ZEL_EXAM_SERVER names another server program (an older build, to compare side by side).
// ZEL_EXAM_TLS=1 runs the server with a certificate (made for the run) and the clients over
// wss://, as a school's server runs; the default is plain ws://.
// ZEL_EXAM_SERVER_STATS=SECONDS has the server log where its calls' time went that often
// (server/call_stats.h); the lines are printed after each row.
// ZEL_EXAM_THREADS (default 8) client threads, each with its own event loop. The descriptor
// limit is raised to its hard limit: 10,000 students need some 10,100 sockets on each side.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench/common/event_wait.h"
#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/envelope.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/plugins/relay_frames.h"

using namespace zel;
using plugins::relay::Frame;
using plugins::relay::Kind;

namespace {

const QString kDatabase = QString::fromLatin1(channels::kDatabase);
const QString kEvents = QString::fromLatin1(channels::kDatabaseEvents);
const QString kAuth = QString::fromLatin1(channels::kAuth);
const QString kExam = QStringLiteral("ex");
// The player's pace and the start's waits, as the app has them.
constexpr int kSyncMs = 20000;
constexpr int kStartPolls = 20;
constexpr int kStartPollPauseMs = 250;
constexpr int kTransactionTries = 5;
constexpr int kTransactionBudgetMs = 30000;
// The dashboard's list of the newest attempts holds this many.
constexpr int kRecentAttempts = 12;
constexpr int kSubmitted = 1000;

qint64 nowUs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.nsecsElapsed() / 1000;
}

int envInt(const char* name, int fallback) {
  return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

// The clients' TLS settings when the run is over TLS: the run's own certificate is their only
// authority. Set before any client opens.
QSslConfiguration clientTls;

// A certificate for 127.0.0.1, signed by itself, with its key: <dir>/server.pem and server.key.
bool makeCertificate(const QString& dir) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("openssl"),
          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
           "-out", "server.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext",
           "basicConstraints=critical,CA:TRUE"});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    std::fprintf(stderr, "openssl failed: %s\n", p.readAll().constData());
    return false;
  }
  clientTls = QSslConfiguration::defaultConfiguration();
  clientTls.setCaCertificates(QSslCertificate::fromPath(QDir(dir).filePath("server.pem"), QSsl::Pem));
  return true;
}

// A sync's answers tell which sync it was, so that a dashboard's snapshot shows which write it
// reflects: each question's one chosen option is a digit of the step in base 4.
Value::Map answersOfStep(int step) {
  Value::Map m;
  const char* ids[] = {"q1", "q2", "q3"};
  for (int i = 0; i < 3; ++i) {
    m[QString::fromLatin1(ids[i])] = Value::List{QString(QChar('a' + (step >> (2 * i)) % 4))};
  }
  return m;
}

int stepOf(const Value& doc) {
  if (doc["status"].toString() == QLatin1String("submitted")) return kSubmitted;
  int step = 0;
  const char* ids[] = {"q1", "q2", "q3"};
  for (int i = 0; i < 3; ++i) {
    const Value::List& l = doc["answers"][QString::fromLatin1(ids[i])].toList();
    if (l.empty()) return 0;
    const QString t = l.front().toString();
    if (t.size() != 1) return 0;
    step += (t[0].unicode() - 'a') << (2 * i);
  }
  return step;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Stats {
  std::mutex m;
  std::vector<double> startMs;
  std::vector<double> syncMs;
  std::vector<double> satMs;
  std::vector<double> submitMs;
  std::vector<double> dashboardMs;
  std::map<QString, std::map<int, qint64>> sentAtUs;  // attempt id → step → when its write left
  std::vector<pid_t> clientThreads;
  qint64 lastStartedUs = 0;
  std::atomic<int> signedIn{0};
  std::atomic<int> listening{0};
  std::atomic<int> started{0};
  std::atomic<int> refusedPresses{0};
  std::atomic<int> conflicts{0};
  std::atomic<int> submitted{0};
  std::atomic<int> failed{0};
  std::atomic<int> reconnects{0};
  std::atomic<int> signInRetries{0};
  std::atomic<long> satSyncs{0};
  std::atomic<bool> satRunning{false};
  std::atomic<bool> satCounting{false};
};

Value::Map docArgs(const QString& path) { return {{"path", path}}; }
Value writeOf(const char* op, const QString& path, Value::Map data) {
  return Value(Value::Map{{"op", op}, {"path", path}, {"data", Value(std::move(data))}});
}
Value queryOf(const QString& collection, const QString& orderBy, bool descending, int limit, Value::List filters = {}) {
  Value::Map q{{"collection", collection}};
  if (!orderBy.isEmpty()) q["orderBy"] = orderBy;
  if (descending) q["descending"] = true;
  if (limit > 0) q["limit"] = limit;
  if (!filters.empty()) q["filters"] = Value(std::move(filters));
  return Value(std::move(q));
}

// One simulated app on its own socket, living on one client thread.
class Client : public QObject {
 public:
  using Then = std::function<void(const Value&)>;
  using Failed = std::function<void(const QString& code)>;

  Client(Stats& stats, QUrl url, QString email, bool admin) : stats_(stats), url_(std::move(url)), email_(std::move(email)), admin_(admin) {}

  void open() {
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    QWebSocket* socket = socket_;
    connect(socket_, &QWebSocket::connected, this, [this] {
      send(Frame{Kind::Hello, 0, {}, {}, {}});
      signIn();
    });
    connect(socket_, &QWebSocket::disconnected, this, [this, socket] {
      // A socket may report its end more than once; only the current one's counts.
      if (closing_ || socket != socket_) return;
      if (uid_.isEmpty()) {
        // Not connected yet (a full accept queue, a handshake that timed out): the app tries
        // again, and so does this one.
        ++stats_.reconnects;
        socket_->deleteLater();
        socket_ = nullptr;
        pending_.clear();
        QTimer::singleShot(1000, this, [this] { open(); });
        return;
      }
      if (++stats_.failed <= 5) std::fprintf(stderr, "%s lost its connection\n", qPrintable(email_));
    });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &Client::onFrame);
    if (url_.scheme() == QLatin1String("wss")) socket_->setSslConfiguration(clientTls);
    socket_->open(url_);
  }

  void signIn() {
    call(kAuth, "signInWithEmailAndPassword", Value::Map{{"email", email_}, {"password", "bench-pass"}},
         [this](const Value& state) {
           uid_ = state["user"]["uid"].toString();
           attemptPath_ = QStringLiteral("attempts/%1_%2").arg(kExam, uid_);
           ++stats_.signedIn;
           openListens();
         },
         [this](const QString& code) {
           // A whole school signs in from one address: a server that hashes only so many of one
           // address's passwords at once asks the rest to try again in a moment, as students do.
           if (code != QLatin1String("too-many-requests")) return fail("sign-in: " + code);
           ++stats_.signInRetries;
           QTimer::singleShot(500 + int(QRandomGenerator::global()->bounded(1000)), this, [this] { signIn(); });
         });
  }

  void close() {
    closing_ = true;
    if (socket_) socket_->close();
  }

  // Exam mode: the press comes after pressInMs; the hand-in submitAtUs (bench clock).
  //
  // Every student's timers are precise: Qt lets a coarse timer fire up to 5 % late so that it
  // wakes with others on a whole boundary, which on one machine saves wake-ups, but here five
  // thousand machines share one clock, and their 20 s syncs came in clumps of hundreds on the
  // same millisecond (sync p99 0.4 s at 5,000 against 0.06 s precise, the server no busier). On
  // their own machines the students' boundaries fall anywhere.
  void press(int pressInMs, qint64 submitAtUs) {
    submitAtUs_ = submitAtUs;
    QTimer::singleShot(pressInMs, Qt::PreciseTimer, this, [this] {
      pressedAtUs_ = nowUs();
      startAttempt();
    });
  }

  // Saturation mode: syncs back to back until the bench says stop.
  void saturate() { satSync(); }

 private:
  // ---- the start, as the attempt service runs it ----
  void startAttempt() {
    call(kDatabase, "get", docArgs(attemptPath_), [this](const Value& doc) {
      if (doc["exists"].toBool()) return fail("the attempt exists before the start");
      call(kDatabase, "query", Value::Map{{"query", queryOf("exams/" + kExam + "/questions", "order", false, 0)}},
           [this](const Value& paper) {
             paper_ = paper["docs"].toList();
             tries_ = 0;
             txClock_.start();
             transaction();
           });
    });
  }

  void transaction() {
    ++tries_;
    call(kDatabase, "get", docArgs(attemptPath_), [this](const Value& attempt) {
      if (attempt["exists"].toBool()) return fail("the attempt exists inside the start transaction");
      // The exam is read beside the transaction (not checked by the commit) and counted with
      // an increment, as the attempt service does.
      call(kDatabase, "get", docArgs("exams/" + kExam), [this](const Value& exam) {
        if (!exam["data"]["attemptCount"].isInt()) return fail("the exam's count is not an integer");
        Value::List questionOrder;
        Value::Map optionOrders;
        for (const Value& q : paper_) {
          const QString id = q["path"].toString().section('/', -1);
          questionOrder.push_back(id);
          Value::List options;
          for (const Value& o : q["data"]["options"].toList()) options.push_back(o["id"]);
          optionOrders[id] = Value(std::move(options));
        }
        Value::Map attempt{{"examId", kExam}, {"studentId", uid_}, {"studentName", email_}, {"status", "in_progress"},
                           {"startedAt", Value::serverTimestamp()}, {"questionOrder", Value(std::move(questionOrder))},
                           {"optionOrders", Value(std::move(optionOrders))}, {"answers", Value(Value::Map{})},
                           {"markedForReview", Value(Value::List{})}, {"violationCount", 0},
                           {"violations", Value(Value::List{})}, {"autoSubmitted", false}};
        Value::List writes{
            Value(Value::Map{{"op", "verify"}, {"path", attemptPath_}, {"exists", false}}),
            writeOf("set", attemptPath_, std::move(attempt)),
            writeOf("update", "exams/" + kExam, {{"attemptCount", Value::increment(1)}, {"updatedAt", Value::serverTimestamp()}}),
        };
        noteSent(0);
        call(kDatabase, "commit", Value::Map{{"writes", Value(std::move(writes))}}, [this](const Value&) { pollStart(0); },
             [this](const QString& code) {
               const bool conflict = code == QLatin1String("aborted") || code == QLatin1String("failed-precondition");
               if (!conflict) return fail("start commit: " + code);
               ++stats_.conflicts;
               if (tries_ >= kTransactionTries || txClock_.elapsed() >= kTransactionBudgetMs) {
                 // The app shows the error; the student presses Start again.
                 ++stats_.refusedPresses;
                 QTimer::singleShot(1000, this, [this] { startAttempt(); });
                 return;
               }
               QTimer::singleShot(10 * tries_, this, [this] { transaction(); });
             });
      });
    });
  }

  void pollStart(int polls) {
    call(kDatabase, "get", docArgs(attemptPath_), [this, polls](const Value& doc) {
      if (doc["exists"].toBool() && doc["data"]["startedAt"].isTimestamp()) return started();
      if (polls + 1 >= kStartPolls) return started();
      QTimer::singleShot(kStartPollPauseMs, this, [this, polls] { pollStart(polls + 1); });
    });
  }

  void started() {
    const qint64 at = nowUs();
    {
      std::lock_guard lock(stats_.m);
      stats_.startMs.push_back(double(at - pressedAtUs_) / 1000.0);
      stats_.lastStartedUs = std::max(stats_.lastStartedUs, at);
    }
    ++stats_.started;
    openPlayer();
  }

  // ---- the player ----
  void openPlayer() {
    call(kDatabase, "query", Value::Map{{"query", queryOf("exams/" + kExam + "/questions", {}, false, 0)}}, [this](const Value&) {
      call(kDatabase, "get", docArgs(attemptPath_), [this](const Value&) {
        listen(Value::Map{{"kind", "doc"}, {"path", attemptPath_}});
        // The heartbeat.
        call(kDatabase, "commit", Value::Map{{"writes", Value::List{writeOf("update", attemptPath_, {{"lastSeenAt", Value::serverTimestamp()}})}}},
             [](const Value&) {});
        syncTimer_ = new QTimer(this);
        syncTimer_->setInterval(kSyncMs);
        syncTimer_->setTimerType(Qt::PreciseTimer);
        connect(syncTimer_, &QTimer::timeout, this, [this] { sync(); });
        syncTimer_->start();
        const qint64 in = (submitAtUs_ - nowUs()) / 1000;
        QTimer::singleShot(int(std::max<qint64>(0, in)), Qt::PreciseTimer, this, [this] { submit(); });
      });
    });
  }

  void sync() {
    const int step = ++syncs_;
    const qint64 sent = nowUs();
    noteSent(step);
    call(kDatabase, "commit", syncWrites(step), [this, sent](const Value&) {
      std::lock_guard lock(stats_.m);
      stats_.syncMs.push_back(double(nowUs() - sent) / 1000.0);
    });
  }

  Value syncWrites(int step) const {
    return Value::Map{{"writes", Value::List{writeOf("update", attemptPath_,
                                                      {{"answers", Value(answersOfStep(step))},
                                                       {"markedForReview", Value(Value::List{})},
                                                       {"lastSeenAt", Value::serverTimestamp()}})}}};
  }

  void submit() {
    if (syncTimer_) syncTimer_->stop();
    const qint64 sent = nowUs();
    noteSent(kSubmitted);
    call(kDatabase, "commit",
         Value::Map{{"writes", Value::List{writeOf("update", attemptPath_,
                                                    {{"answers", Value(answersOfStep(syncs_ + 1))},
                                                     {"markedForReview", Value(Value::List{})},
                                                     {"status", "submitted"},
                                                     {"submittedAt", Value::serverTimestamp()},
                                                     {"autoSubmitted", false}})}}},
         [this, sent](const Value&) {
           {
             std::lock_guard lock(stats_.m);
             stats_.submitMs.push_back(double(nowUs() - sent) / 1000.0);
           }
           ++stats_.submitted;
         });
  }

  void satSync() {
    if (!stats_.satRunning) return;
    const int step = 1 + (++syncs_ % 60);
    const qint64 sent = nowUs();
    call(kDatabase, "commit", syncWrites(step), [this, sent](const Value&) {
      if (stats_.satCounting) {
        ++stats_.satSyncs;
        std::lock_guard lock(stats_.m);
        stats_.satMs.push_back(double(nowUs() - sent) / 1000.0);
      }
      satSync();
    });
  }

  void fail(const QString& why) {
    if (++stats_.failed <= 5) std::fprintf(stderr, "%s: %s\n", qPrintable(email_), qPrintable(why));
  }

  void noteSent(int step) {
    std::lock_guard lock(stats_.m);
    stats_.sentAtUs[attemptPath_.section('/', -1)][step] = nowUs();
  }

  // ---- listens: what the screens open ----
  void openListens() {
    if (admin_) {
      // The dashboard and the payments screen.
      listen(Value::Map{{"kind", "query"}, {"query", queryOf("attempts", "startedAt", true, kRecentAttempts)}});
      listen(Value::Map{{"kind", "query"}, {"query", queryOf("orders", "createdAt", true, 200)}});
      listen(Value::Map{{"kind", "query"}, {"query", queryOf("users", "createdAt", true, 6)}});
      listen(Value::Map{{"kind", "query"}, {"query", queryOf("exams", "createdAt", true, 200)}});
    } else {
      // The exam page: the profile, this exam's attempt, the student's orders.
      listen(Value::Map{{"kind", "doc"}, {"path", "users/" + uid_}});
      listen(Value::Map{{"kind", "doc"}, {"path", attemptPath_}});
      listen(Value::Map{{"kind", "query"},
                        {"query", queryOf("orders", "createdAt", true, 0,
                                          Value::List{Value(Value::Map{{"field", "studentId"}, {"value", uid_}})})}});
    }
  }

  void listen(Value::Map args) {
    const QString id = QString::number(++listens_);
    ++openListens_;
    call(kEvents, "listen", Value::Map{{"id", id}, {"args", Value(std::move(args))}}, [this](const Value&) {
      if (--openListens_ == 0) ++stats_.listening;
    });
  }

  void onPush(const QByteArray& payload) {
    if (!admin_) return;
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
        if (!seen_.insert({id, step}).second) continue;
        auto it = stats_.sentAtUs.find(id);
        if (it == stats_.sentAtUs.end()) continue;
        auto sent = it->second.find(step);
        if (sent != it->second.end()) stats_.dashboardMs.push_back(double(at - sent->second) / 1000.0);
      }
    } catch (const CloudException&) {
      ++stats_.failed;
    }
  }

  void call(const QString& channel, const char* method, const Value& args, Then then, Failed failed = {}) {
    const uint32_t id = ++nextId_;
    pending_[id] = {std::move(then), std::move(failed)};
    send(Frame{Kind::Call, id, channel, uid_, engine::envelope::call(QString::fromLatin1(method), args)});
  }

  void send(const Frame& f) {
    if (socket_) socket_->sendBinaryMessage(plugins::relay::encode(f));
  }

  void onFrame(const QByteArray& bytes) {
    const auto f = plugins::relay::decode(bytes);
    if (!f) return;
    if (f->kind == Kind::Push) return onPush(f->payload);
    if (f->kind != Kind::Reply) return;
    auto it = pending_.find(f->id);
    if (it == pending_.end()) return;
    auto [then, failed] = std::move(it->second);
    pending_.erase(it);
    Value v;
    try {
      v = engine::envelope::openReply(f->payload);
    } catch (const CloudException& e) {
      if (failed) return failed(e.code());
      if (++stats_.failed <= 5) std::fprintf(stderr, "call failed: %s %s\n", qPrintable(e.code()), qPrintable(e.message()));
      return;
    }
    then(v);
  }

  Stats& stats_;
  QUrl url_;
  QString email_;
  bool admin_;
  QWebSocket* socket_ = nullptr;
  QString uid_;
  QString attemptPath_;
  uint32_t nextId_ = 0;
  int listens_ = 0;
  int openListens_ = 0;
  bool closing_ = false;
  qint64 pressedAtUs_ = 0;
  qint64 submitAtUs_ = 0;
  Value::List paper_;
  int tries_ = 0;
  QElapsedTimer txClock_;
  int syncs_ = 0;
  QTimer* syncTimer_ = nullptr;
  std::map<uint32_t, std::pair<Then, Failed>> pending_;
  std::set<std::pair<QString, int>> seen_;
};

// ---- measuring processes and threads ----

double cpuSecondsOf(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = f.readAll();
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
  return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

long statusKb(qint64 pid, const char* key) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(qsizetype(strlen(key))).trimmed().split(' ').first().toLong();
  return 0;
}

// The client threads' time on a core and waiting for one (ns), from the scheduler's counters.
std::pair<double, double> clientThreadTimes(const std::vector<pid_t>& tids) {
  double run = 0, wait = 0;
  for (pid_t tid : tids) {
    QFile f(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> v = f.readAll().trimmed().split(' ');
    run += v.value(0).toDouble() / 1e9;
    wait += v.value(1).toDouble() / 1e9;
  }
  return {run, wait};
}

QString loadAverage() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(f.readAll()).section(' ', 0, 2);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) { return bench::runUntil(done, timeoutMs); }

void seed(const QString& store, int students, int admins, int examMinutes, bool started) {
  identity::IdentityOptions o;
  o.folder = store;
  o.passwordCost = identity::PasswordCost::minimal();
  identity::IdentityService accounts(std::move(o));
  auto backend = plugins::EmbeddedBackend::open(QDir(store).filePath("documents.sqlite"));
  std::vector<plugins::WriteSpec> docs;
  auto flush = [&] {
    backend->commit(docs, {});
    docs.clear();
  };
  const Timestamp now = Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch());
  Value::List questionOrder;
  Value::Map optionOrders;
  for (const char* q : {"q1", "q2", "q3"}) {
    questionOrder.push_back(QString::fromLatin1(q));
    optionOrders[QString::fromLatin1(q)] = Value::List{"a", "b", "c", "d"};
  }
  for (int i = 0; i < students + admins; ++i) {
    const bool admin = i >= students;
    const QString email = QStringLiteral("%1%2@bench.school").arg(admin ? "admin" : "student").arg(i);
    const QString uid = accounts.createAccount(email, "bench-pass").uid;
    docs.push_back({plugins::WriteOp::Set, "users/" + uid,
                    Value::Map{{"name", email}, {"role", admin ? "admin" : "student"}, {"isActive", true},
                               {"createdAt", Value(Timestamp::fromMillis(now.toMillis() - i * 1000))}},
                    {}});
    if (!admin && started) {
      docs.push_back({plugins::WriteOp::Set, QStringLiteral("attempts/%1_%2").arg(kExam, uid),
                      Value::Map{{"examId", kExam}, {"studentId", uid}, {"studentName", email}, {"status", "in_progress"},
                                 {"startedAt", Value(now)}, {"questionOrder", questionOrder}, {"optionOrders", optionOrders},
                                 {"answers", Value::Map{}}, {"markedForReview", Value::List{}}, {"violationCount", 0},
                                 {"violations", Value::List{}}, {"autoSubmitted", false}},
                      {}});
    }
    // A few payments wait for an administrator, as on a school's busy morning.
    if (!admin && i % 20 == 0) {
      docs.push_back({plugins::WriteOp::Set, "orders/o_" + uid,
                      Value::Map{{"studentId", uid}, {"studentName", email}, {"examId", "paid"}, {"examTitle", "Mock"},
                                 {"amountInr", 100}, {"utr", QStringLiteral("%1").arg(100000000000LL + i)},
                                 {"status", "pending"}, {"createdAt", Value(Timestamp::fromMillis(now.toMillis() - i * 1000))}},
                      {}});
    }
    if (docs.size() >= 390) flush();
  }
  docs.push_back({plugins::WriteOp::Set, "exams/" + kExam,
                  Value::Map{{"title", "Exam day"}, {"status", "published"}, {"priceInr", 0}, {"questionCount", 3},
                             {"durationMin", examMinutes}, {"attemptCount", started ? students : 0},
                             {"shuffleQ", false}, {"shuffleO", false}, {"createdAt", Value(now)}, {"updatedAt", Value(now)}},
                  {}});
  int order = 0;
  for (const char* q : {"q1", "q2", "q3"}) {
    Value::List options;
    for (const char* o : {"a", "b", "c", "d"}) options.push_back(Value::Map{{"id", o}, {"text", o}});
    docs.push_back({plugins::WriteOp::Set, "exams/" + kExam + "/questions/" + q,
                    Value::Map{{"order", order++}, {"text", "?"}, {"options", Value(std::move(options))}}, {}});
  }
  flush();
}

void runOnce(int students, int admins, bool saturation) {
  const int examMinutes = std::max(2, envInt("ZEL_EXAM_MINUTES", 3));
  const int threads = std::max(1, envInt("ZEL_EXAM_THREADS", 8));
  const int rampS = std::max(10, envInt("ZEL_EXAM_RAMP_S", students / 200));
  const QString load = loadAverage();
  QTemporaryDir dir;
  const QString store = dir.filePath("store");
  QDir().mkpath(store);
  QElapsedTimer seeding;
  seeding.start();
  seed(store, students, admins, saturation ? 120 : examMinutes, saturation);
  std::fprintf(stderr, "[%d] store ready in %.1f s\n", students, double(seeding.elapsed()) / 1000.0);

  QProcess server;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The accounts' hashes are the cheap kind; the server keeps them so.
  env.insert("ZELVANO_SERVER_CHEAP_PASSWORDS", "1");
  // The server's own account of where its calls' time went, every so many seconds.
  const int statsPeriod = envInt("ZEL_EXAM_SERVER_STATS", 0);
  if (statsPeriod > 0) env.insert("ZELVANO_SERVER_STATS", QString::number(statsPeriod));
  server.setProcessEnvironment(env);
  server.setStandardErrorFile(dir.filePath("server.log"));
  const QString program = qEnvironmentVariable("ZEL_EXAM_SERVER", QStringLiteral(ZEL_SERVER_PROGRAM));
  QStringList args{"--listen", "127.0.0.1:0", "--store", store};
  const bool tls = envInt("ZEL_EXAM_TLS", 0) != 0;
  if (tls) {
    if (!makeCertificate(dir.path())) return;
    args << "--cert" << dir.filePath("server.pem") << "--key" << dir.filePath("server.key");
  }
  {
    // Every student connects from 127.0.0.1, as a school's do from behind one address: a server
    // that caps connections per address is told the school's number.
    QProcess help;
    help.setProcessChannelMode(QProcess::MergedChannels);
    help.start(program, {"--help"});
    help.waitForFinished(10000);
    if (help.readAll().contains("--connections-per-address"))
      args << "--connections-per-address" << QString::number(students + admins + 100);
  }
  server.start(program, args);
  QByteArray out;
  static const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
  if (!waitFor([&] { out += server.readAllStandardOutput(); return listening.match(QString::fromUtf8(out)).hasMatch(); }, 30000)) {
    std::fprintf(stderr, "the server did not start\n");
    return;
  }
  const QUrl url(QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "wss" : "ws").arg(listening.match(QString::fromUtf8(out)).captured(1)));
  waitFor([] { return false; }, 300);
  const long baseKb = statusKb(server.processId(), "VmRSS:");

  Stats stats;
  std::vector<QThread*> loops;
  for (int t = 0; t < threads; ++t) {
    loops.push_back(new QThread);
    loops.back()->start();
    QObject probe;
    probe.moveToThread(loops.back());
    QMetaObject::invokeMethod(&probe, [&stats, &probe] {
      {
        std::lock_guard lock(stats.m);
        stats.clientThreads.push_back(pid_t(gettid()));
      }
      probe.moveToThread(QCoreApplication::instance()->thread());
    }, Qt::BlockingQueuedConnection);
  }
  std::vector<Client*> all, studentClients;
  // The administrators first: their dashboards are open when the students come.
  for (int i = 0; i < students + admins; ++i) {
    const int k = (i + students) % (students + admins);
    const bool admin = k >= students;
    auto* c = new Client(stats, url, QStringLiteral("%1%2@bench.school").arg(admin ? "admin" : "student").arg(k), admin);
    c->moveToThread(loops[size_t(i) % loops.size()]);
    all.push_back(c);
    if (!admin) studentClients.push_back(c);
  }
  QElapsedTimer ramp;
  ramp.start();
  for (size_t i = 0; i < all.size(); ++i) {
    Client* c = all[i];
    // Students spread evenly over the ramp; the administrators before them.
    const qint64 due = i < size_t(admins) ? 0 : qint64(i - size_t(admins)) * rampS * 1000 / std::max(1, students);
    while (ramp.elapsed() < due) QThread::msleep(1);
    QMetaObject::invokeMethod(c, [c] { c->open(); });
  }
  if (!waitFor([&] { return stats.listening == students + admins; }, 180000))
    std::fprintf(stderr, "only %d of %d signed in and listening\n", stats.listening.load(), students + admins);
  const double rampSeconds = double(ramp.elapsed()) / 1000.0;
  std::fprintf(stderr, "[%d] %d signed in and listening after %.1f s (%d connections and %d sign-ins tried again)\n",
               students, stats.listening.load(), rampSeconds, stats.reconnects.load(), stats.signInRetries.load());
  waitFor([] { return false; }, 1000);
  const long readyKb = statusKb(server.processId(), "VmRSS:");
  const double perConnectionKb = double(readyKb - baseKb) / double(students + admins);

  const double cpu0 = cpuSecondsOf(server.processId());
  const auto [run0, wait0] = clientThreadTimes(stats.clientThreads);
  QElapsedTimer phase;
  phase.start();

  if (saturation) {
    const int k = std::min(students, std::max(1, envInt("ZEL_EXAM_SAT_CLIENTS", 400)));
    const int seconds = std::max(5, envInt("ZEL_EXAM_SAT_SECONDS", 20));
    stats.satRunning = true;
    for (int i = 0; i < k; ++i) QMetaObject::invokeMethod(studentClients[size_t(i)], [c = studentClients[size_t(i)]] { c->saturate(); });
    waitFor([] { return false; }, 3000);  // warm up
    const double cpuA = cpuSecondsOf(server.processId());
    const auto [runA, waitA] = clientThreadTimes(stats.clientThreads);
    QElapsedTimer window;
    window.start();
    stats.satCounting = true;
    waitFor([] { return false; }, seconds * 1000);
    stats.satCounting = false;
    const double s = double(window.elapsed()) / 1000.0;
    const double cpuB = cpuSecondsOf(server.processId());
    const auto [runB, waitB] = clientThreadTimes(stats.clientThreads);
    stats.satRunning = false;
    waitFor([] { return false; }, 2000);
    std::lock_guard lock(stats.m);
    std::printf("| saturation%s | %5d | %4d | %s | %8.0f | %6.1f | %6.1f | %5.2f | %5.2f | %3.0f %% | %d\n", tls ? " (TLS)" : "", students, k, qPrintable(load),
                double(stats.satSyncs.load()) / s, percentile(stats.satMs, 0.5), percentile(stats.satMs, 0.99),
                (cpuB - cpuA) / s, (runB - runA) / s, 100.0 * (waitB - waitA) / std::max(1e-9, (runB - runA) + (waitB - waitA)),
                stats.failed.load());
    std::fflush(stdout);
  } else {
    // Everyone presses within the same second, two seconds from now.
    const qint64 pressAtUs = nowUs() + 2'000'000;
    const qint64 examEndUs = pressAtUs + qint64(examMinutes) * 60'000'000;
    for (Client* c : studentClients) {
      const int pressInMs = int((pressAtUs - nowUs()) / 1000) + int(QRandomGenerator::global()->bounded(1000));
      const qint64 submitAtUs = examEndUs - 60'000'000 + qint64(QRandomGenerator::global()->bounded(59'000)) * 1000;
      QMetaObject::invokeMethod(c, [c, pressInMs, submitAtUs] { c->press(pressInMs, submitAtUs); });
    }
    double burstCpu = -1;
    double burstRun = 0, burstWait = 0;
    QElapsedTimer report;
    report.start();
    waitFor([&] {
      if (burstCpu < 0 && nowUs() >= pressAtUs + 10'000'000) {
        burstCpu = (cpuSecondsOf(server.processId()) - cpu0) / (double(nowUs() - pressAtUs + 2'000'000) / 1e6);
        const auto [r, w] = clientThreadTimes(stats.clientThreads);
        burstRun = r - run0;
        burstWait = w - wait0;
      }
      if (report.elapsed() > 15000) {
        report.restart();
        std::fprintf(stderr, "[%d] %d started (%d presses refused, %d conflicts), %d submitted, %d failed\n", students,
                     stats.started.load(), stats.refusedPresses.load(), stats.conflicts.load(), stats.submitted.load(),
                     stats.failed.load());
      }
      return stats.submitted >= students;
    }, examMinutes * 60000 + 180000);
    const double seconds = double(phase.elapsed()) / 1000.0;
    waitFor([] { return false; }, 2000);  // the last snapshots reach the dashboards
    const double cpu1 = cpuSecondsOf(server.processId());
    const auto [run1, wait1] = clientThreadTimes(stats.clientThreads);
    const long peakKb = statusKb(server.processId(), "VmHWM:");
    std::lock_guard lock(stats.m);
    const double allStarted = stats.started == students ? double(stats.lastStartedUs - pressAtUs) / 1e6 : -1;
    std::printf("| exam%s | %5d | %4d | %s | %6.1f | %7.0f | %7.0f | %5d | %6.1f | %6.1f | %6.0f | %6.0f | %5.2f | %5.2f | %5.0f | %5.0f | %5.2f | %3.0f %% / %3.0f %% | %d\n",
                tls ? " (TLS)" : "", students, admins, qPrintable(load), allStarted, percentile(stats.startMs, 0.5), percentile(stats.startMs, 0.99),
                stats.refusedPresses.load(), percentile(stats.syncMs, 0.5), percentile(stats.syncMs, 0.99),
                percentile(stats.submitMs, 0.99), percentile(stats.dashboardMs, 0.99), burstCpu, (cpu1 - cpu0) / seconds,
                perConnectionKb, double(peakKb - baseKb) / double(students + admins), (run1 - run0) / seconds,
                100.0 * burstWait / std::max(1e-9, burstRun + burstWait),
                100.0 * (wait1 - wait0) / std::max(1e-9, (run1 - run0) + (wait1 - wait0)), stats.failed.load());
    std::fprintf(stderr, "[%d] %d started, %d submitted, %zu syncs, %d conflicts, dashboard p50 %.1f ms\n", students,
                 stats.started.load(), stats.submitted.load(), stats.syncMs.size(), stats.conflicts.load(),
                 percentile(stats.dashboardMs, 0.5));
    std::fflush(stdout);
  }

  for (size_t t = 0; t < loops.size(); ++t) {
    for (size_t i = t; i < all.size(); i += loops.size()) {
      Client* c = all[i];
      QMetaObject::invokeMethod(c, [c] {
        c->close();
        c->deleteLater();
      });
    }
  }
  waitFor([] { return false; }, 1000);
  for (QThread* t : loops) {
    t->quit();
    t->wait();
    delete t;
  }
  server.terminate();
  if (!server.waitForFinished(60000)) server.kill();
  if (statsPeriod > 0) {
    QFile log(dir.filePath("server.log"));
    if (log.open(QIODevice::ReadOnly))
      for (const QByteArray& line : log.readAll().split('\n'))
        if (line.contains(" stats ")) std::fprintf(stderr, "[%d] server %s\n", students, line.constData());
  }
}

void raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  std::fprintf(stderr, "descriptors: %llu\n", static_cast<unsigned long long>(r.rlim_cur));
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();  // the server inherits it
  QCoreApplication app(argc, argv);
  const bool saturation = qEnvironmentVariable("ZEL_EXAM_MODE") == QLatin1String("saturation");
  const QString counts = qEnvironmentVariable("ZEL_EXAM_STUDENTS", "1000,5000");
  const int admins = std::max(0, envInt("ZEL_EXAM_ADMINS", 50));
  if (saturation) {
    std::printf("| mode | students | syncing | load avg | syncs/s | sync p50 ms | sync p99 ms | server cores | client cores | client wait | failed |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  } else {
    std::printf("| mode | students | admins | load avg | all started s | start p50 ms | start p99 ms | presses refused | sync p50 ms | "
                "sync p99 ms | submit p99 ms | dashboard p99 ms | server cores, start | server cores, exam | KB/conn ready | "
                "KB/conn peak | client cores | client wait start / exam | failed |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  }
  std::fflush(stdout);
  for (const QString& n : counts.split(',', Qt::SkipEmptyParts)) runOnce(n.toInt(), admins, saturation);
  return 0;
}
