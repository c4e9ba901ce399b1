#include "platform/plugins/database_plugin.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QPointer>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/base/channel_names.h"
#include "platform/base/parallel.h"
#include "platform/base/serial_queue.h"
#include "platform/base/stream.h"
#include "platform/engine/envelope.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"
#include "platform/plugins/access_rules.h"
#include "platform/plugins/database_protocol.h"

namespace zel::plugins {

namespace {

// Refusals are normal traffic (a signed-out listener, a probing client); their reasons are
// there for whoever debugs the rules: QT_LOGGING_RULES="zel.database.debug=true".
Q_LOGGING_CATEGORY(lcDatabase, "zel.database", QtWarningMsg)

const QString kPermissionDenied = QStringLiteral("permission-denied");
const QString kInvalidArgument = QStringLiteral("invalid-argument");

QString s(const char* text) { return QString::fromLatin1(text); }

[[noreturn]] void refuse(const RuleDecision& d) {
  // The reason helps whoever debugs the rules; the app only sees the code.
  qCDebug(lcDatabase).noquote() << "refused:" << d.reason;
  throw CloudException(kPermissionDenied, QStringLiteral("Missing or insufficient permissions."));
}

// A call and its answer holding fewer values than this in all are freed where the call ends;
// larger ones on a background thread (see Answer::give).
constexpr int kFreedInPlace = 256;

// Whether v holds no more values than `budget` allows, taking them from it: the walk stops as
// soon as it is spent, so a large tree costs no more to judge than a small one.
bool fewValues(const Value& v, int& budget) {
  if (--budget < 0) return false;
  if (v.isMap()) {
    for (const auto& [key, x] : v.toMap())
      if (!fewValues(x, budget)) return false;
  } else if (v.isList()) {
    for (const auto& x : v.toList())
      if (!fewValues(x, budget)) return false;
  } else if (v.type() == Value::Type::ArrayUnion) {
    return false;  // its elements are not walked here: rare in a call, left to the background
  }
  return true;
}

// Reads documents for the rules of one request, each at most once.
class CachingReader {
 public:
  explicit CachingReader(std::function<StoredDocument(const QString&)> read) : read_(std::move(read)) {}
  StoredDocument operator()(const QString& path) {
    auto it = cache_.find(path);
    if (it != cache_.end()) return it->second;
    StoredDocument d = read_(path);
    cache_.emplace(path, d);
    return d;
  }

 private:
  std::function<StoredDocument(const QString&)> read_;
  std::map<QString, StoredDocument> cache_;
};

// The first write of a commit that cannot apply to the documents as they stand (a
// precondition that no longer holds, an update of a missing document), judged as the backend
// judges it: the path and the failure.
std::optional<std::pair<QString, CloudException>> storeFailure(const std::vector<WriteSpec>& writes,
                                                               const CommitView& view) {
  struct Running {
    bool exists = false;
    bool written = false;
    Timestamp updateTime;
  };
  std::map<QString, Running> running;
  for (const auto& w : writes) {
    if (w.precondition.kind == Precondition::Kind::None && w.op != WriteOp::Update) continue;
    auto [it, fresh] = running.try_emplace(w.path);
    Running& r = it->second;
    if (fresh) {
      const StoredDocument d = view.read(w.path);
      r.exists = d.exists;
      r.updateTime = d.updateTime;
    }
    const bool failed =
        (w.precondition.kind == Precondition::Kind::MustNotExist && r.exists) ||
        (w.precondition.kind == Precondition::Kind::UpdateTimeEquals &&
         (!r.exists || r.written || r.updateTime != w.precondition.updateTime));
    if (failed)
      return std::make_pair(w.path, CloudException(s("failed-precondition"),
                                                   QStringLiteral("The document changed since it was read: %1").arg(w.path)));
    if (w.op == WriteOp::Update && !r.exists)
      return std::make_pair(w.path, CloudException(s("not-found"), QStringLiteral("No document to update: %1").arg(w.path)));
    if (w.op == WriteOp::Verify) continue;
    r.exists = w.op != WriteOp::Delete;
    r.written = true;
  }
  return std::nullopt;
}

// Many listeners see the same result at the same moment (a school's dashboards listen to the
// same few queries, each through its own connection): the result is kept once, and each
// selection of it is encoded once, for all of them. The newest few results are remembered;
// a result is found again only when every document is identical, value for value.
class SharedResults {
 public:
  struct Entry {
    std::shared_ptr<const std::vector<StoredDocument>> docs;

    // The event for a listener with this selection, encoded at the first request.
    QByteArray event(const std::optional<QStringList>& select) {
      const QString key = select ? QLatin1Char('+') + select->join(QChar(0x1f)) : QString();
      std::lock_guard lock(m);
      auto it = encoded.find(key);
      if (it != encoded.end()) return it->second;
      QByteArray bytes;
      if (!select) {
        bytes = engine::envelope::event(protocol::encodeDocuments(*docs));
      } else {
        std::vector<StoredDocument> shown = *docs;
        keepOnly(shown, select);
        bytes = engine::envelope::event(protocol::encodeDocuments(shown));
      }
      encoded.emplace(key, bytes);
      return bytes;
    }

   private:
    std::mutex m;
    std::map<QString, QByteArray> encoded;
  };

  static SharedResults& instance() {
    static SharedResults results;
    return results;
  }

  std::shared_ptr<Entry> find(const std::vector<StoredDocument>& docs) {
    std::lock_guard lock(m_);
    for (const auto& e : recent_)
      if (same(*e->docs, docs)) return e;
    auto e = std::make_shared<Entry>();
    e->docs = std::make_shared<const std::vector<StoredDocument>>(docs);
    recent_.push_front(e);
    if (recent_.size() > kRemembered) recent_.pop_back();
    return e;
  }

 private:
  static constexpr size_t kRemembered = 16;

  static bool same(const std::vector<StoredDocument>& a, const std::vector<StoredDocument>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const StoredDocument& x = a[i];
      const StoredDocument& y = b[i];
      if (x.exists != y.exists || x.updateTime != y.updateTime || x.createTime != y.createTime || x.path != y.path ||
          x.data.size() != y.data.size())
        return false;
      for (auto i1 = x.data.begin(), i2 = y.data.begin(); i1 != x.data.end(); ++i1, ++i2)
        if (i1->first != i2->first || !i1->second.identical(i2->second)) return false;
    }
    return true;
  }

  std::mutex m_;
  std::deque<std::shared_ptr<Entry>> recent_;
};

// The work of one request: the backend and the caller it runs for are fixed when the request
// arrives, so that it can run on the plug-in's worker thread while the UI thread goes on.
struct RequestScope {
  std::shared_ptr<DatabaseBackend> backend;
  QString uid;
  RuleSettings settings;
  std::optional<QString> email;  // the account's, when the plug-in was told it
  // Set while a measured call runs (see DatabasePlugin::setCallObserver); a commit's guard
  // shares it, and may outlive the worker's part of the call.
  std::shared_ptr<DatabasePlugin::CallTimes> times;

  Caller currentCaller() const {
    Caller c;
    c.uid = uid;
    c.email = email;
    if (c.signedIn()) c.profile = backend->get(s("users/") + uid);
    return c;
  }

  DocumentReader reader() const {
    auto cache = std::make_shared<CachingReader>([b = backend](const QString& p) { return b->get(p); });
    return [cache](const QString& p) { return (*cache)(p); };
  }

  void checkDocPath(const QString& path) const {
    protocol::checkDocumentPath(path);
    backend->validateDocumentPath(path);
  }

  Value handle(const QString& method, const Value& args) {
    const Value::Map& a = protocol::argsMap(args);
    if (method == QLatin1String("get")) return get(a);
    if (method == QLatin1String("query")) return query(a);
    if (method == QLatin1String("aggregate")) return aggregate(a);
    if (method == QLatin1String("newId")) {
      Value::Map out;
      out[s("id")] = Value(backend->newDocumentId());
      return Value(std::move(out));
    }
    throw CloudException(kInvalidArgument, QStringLiteral("Unknown method \"%1\".").arg(method));
  }

  Value get(const Value::Map& a) {
    const QString path = protocol::requireText(a, "path");
    checkDocPath(path);
    StoredDocument doc = backend->get(path);
    const Caller c = currentCaller();
    DocumentReader read = reader();
    if (RuleDecision d = AccessRules::canRead(c, doc, read); !d) refuse(d);
    AccessRules::holdBackResults(c, doc, read);
    return protocol::encodeDocument(doc);
  }

  QuerySpec decodeQuery(const Value::Map& a) const {
    auto it = a.find(s("query"));
    QuerySpec q = protocol::decodeQuery(it == a.end() ? Value() : it->second);
    backend->validateCollectionPath(q.collection);
    return q;
  }

  // The query rule decides on the filters; every returned document is checked again so that a
  // gap in a query rule shows up as a refusal, never as a leak.
  void checkResults(const Caller& c, const std::vector<StoredDocument>& docs, const DocumentReader& read) {
    for (const auto& d : docs) {
      if (RuleDecision r = AccessRules::canRead(c, d, read); !r) refuse(r);
    }
  }

  Value query(const Value::Map& a) {
    QuerySpec q = decodeQuery(a);
    Caller c = currentCaller();
    DocumentReader read = reader();
    if (RuleDecision d = AccessRules::canQuery(c, q, read); !d) refuse(d);
    // The rules judge whole documents: only an administrator's query (whose results the rules
    // do not look at) reaches the backend with its field selection.
    QuerySpec fetch = q;
    if (!c.isAdmin()) fetch.select.reset();
    auto docs = backend->query(fetch);
    if (!c.isAdmin()) {
      checkResults(c, docs, read);
      for (auto& d : docs) AccessRules::holdBackResults(c, d, read);
    }
    keepOnly(docs, q.select);
    return protocol::encodeDocuments(docs);
  }

  Value aggregate(const Value::Map& a) {
    QuerySpec q = decodeQuery(a);
    const QString kind = protocol::requireText(a, "kind");
    AggregateKind k;
    QString field;
    if (kind == QLatin1String("count")) {
      k = AggregateKind::Count;
    } else if (kind == QLatin1String("sum")) {
      k = AggregateKind::Sum;
      field = protocol::requireText(a, "field");
      if (field.isEmpty()) throw CloudException(kInvalidArgument, QStringLiteral("A sum needs a field."));
    } else {
      throw CloudException(kInvalidArgument, QStringLiteral("Unknown aggregate \"%1\".").arg(kind));
    }
    const Caller c = currentCaller();
    if (RuleDecision d = AccessRules::canQuery(c, q, reader()); !d) refuse(d);
    // A sum of results would tell the results the documents do not show.
    if (!c.isAdmin() && k == AggregateKind::Sum && AccessRules::resultFields().contains(field))
      refuse(RuleDecision::deny(QStringLiteral("a student sums no results")));
    Value::Map out;
    out[s("value")] = backend->aggregate(q, k, field);
    return Value(std::move(out));
  }

  // Answered through done, once the commit landed or failed: the backend may finish it on
  // another thread, after this worker went on to other calls. Throws for a malformed call
  // before anything reaches the backend; done is not called then. The guard owns all it uses
  // (the writes, the caller, the times), since the backend may run it after this returned.
  using CommitAnswer = std::function<void(std::exception_ptr error, Timestamp at)>;
  void commit(const Value::Map& a, CommitAnswer done) {
    auto it = a.find(s("writes"));
    auto writes = std::make_shared<const std::vector<WriteSpec>>(
        protocol::decodeWrites(it == a.end() ? Value() : it->second, DatabasePlugin::kMaxWritesPerCommit));
    for (const auto& w : *writes) backend->validateDocumentPath(w.path);
    const QString callerUid = uid;
    const std::optional<QString> callerEmail = email;
    // The rules run inside the commit, on the state the writes apply to, before the backend
    // answers on preconditions or missing documents: those answers tell whether a document
    // exists, so the caller gets them first only for a document they may read anyway (a
    // transaction's lost race on its own attempt is retried, not refused).
    CommitGuard guard = [callerUid, callerEmail, writes, settings = settings, times = times](const CommitView& view) {
      using Clock = DatabasePlugin::CallTimes::Clock;
      if (times) {
        times->lastRules = Clock::now();
        if (times->rulesRuns++ == 0) times->firstRules = times->lastRules;
      }
      struct Ended {
        const std::shared_ptr<DatabasePlugin::CallTimes>& t;
        ~Ended() {
          if (t) t->rulesEnded = Clock::now();
        }
      } ended{times};
      Caller c;
      c.uid = callerUid;
      c.email = callerEmail;
      if (c.signedIn()) c.profile = view.read(s("users/") + callerUid);
      DocumentReader read = [&view](const QString& p) { return view.read(p); };
      if (!c.isAdmin()) {
        if (auto failure = storeFailure(*writes, view); failure && AccessRules::canRead(c, view.read(failure->first), read))
          throw failure->second;
        // A read-only check of a document tells whether it exists and when it changed.
        for (const auto& w : *writes) {
          if (w.op != WriteOp::Verify) continue;
          if (RuleDecision d = AccessRules::canRead(c, view.read(w.path), read); !d) refuse(d);
        }
      }
      CollectionReader list = [&view](const QString& collection, const QStringList& fields) {
        return view.list(collection, fields);
      };
      const AccessRules::ChangeList changes = [&view]() -> const std::vector<DocumentChange>& { return view.changes(); };
      if (RuleDecision d = AccessRules::canCommit(c, changes, read, view.commitTime(), list, settings); !d) refuse(d);
    };
    // The guard reads the caller's profile and block whatever the writes, and for a student's
    // attempt its exam: an attempt is named after its exam and its student ("{exam}_{uid}"). A
    // wrong guess costs the backend one read; the guard still reads the exam the attempt names.
    QStringList guardReads;
    if (!callerUid.isEmpty()) {
      guardReads << s("users/") + callerUid << s("blocked/") + callerUid;
      const QString suffix = s("_") + callerUid;
      for (const auto& w : *writes) {
        const QString id = w.path.section(QLatin1Char('/'), 1);
        if (w.path.startsWith(s("attempts/")) && w.path.count(QLatin1Char('/')) == 1 && id.endsWith(suffix) && id.size() > suffix.size()) {
          guardReads << s("exams/") + id.chopped(suffix.size());
          break;
        }
      }
    }
    backend->commitAsync(std::move(writes), std::move(guard), std::move(guardReads), std::move(done));
  }
};

// ---- listens ----
//
// A listen's rules read the store (the caller's profile, an attempt's exam, ...) when it starts
// and for every snapshot after that. Those reads never run on the plug-in's own thread: in a
// server that is an I/O thread serving thousands of sockets, and it serves none of them while
// it waits for the store. They run on the plug-in's listen queue, one judgement at a time, so
// the snapshots of a listen are judged, and handed back, in the order the store sent them.
// What a judgement comes to (an event, or the end of the listen) is acted on back on the
// plug-in's thread, which alone sends and ends: a listen ends once, and nothing follows.

// The caller listens are judged for, as one value: replaced whole whenever any of it changes.
// `generation` counts changes of caller: a judgement made for an earlier caller is known as such
// when it comes back, and the recheck the change queued behind it judges again.
struct ListenScope : RequestScope {
  uint64_t generation = 0;
};

// What one judgement came to, handed back to the plug-in's thread.
struct Verdict {
  uint64_t generation = 0;
  // The snapshot judged (numbered from 1 in the store's order); 0 when there was none yet and
  // only whether the listen may go on was judged.
  uint64_t seq = 0;
  // The same snapshot once more (its exam released the results it held back): sent although
  // it was sent before.
  bool again = false;
  RuleDecision decision = RuleDecision::allow();
  QByteArray event;  // the encoded event to send; empty: nothing to send
  std::optional<CloudException> failure;  // the store failed a read: the listen ends with its error
};

struct Listener {
  // Fixed when the listen starts.
  bool isQuery = false;
  QString path;
  QuerySpec query;
  std::shared_ptr<engine::EventChannel::EventSink> sink;

  // The plug-in's thread only.
  bool ended = false;
  uint64_t sentSeq = 0;  // the newest snapshot sent
  bool owed = false;     // the newest snapshot is to be sent once more (see take)

  // Any thread.
  std::atomic<bool> over{false};     // ended or cancelled: its queued judgements are skipped
  std::atomic<uint64_t> arrived{0};  // snapshots numbered so far
  std::mutex m;                      // guards the registrations with the store below
  bool stopped = false;
  DatabaseBackend::Cancel cancel;
  // A student's listen that was shown attempts without their held-back results watches those
  // attempts' exams: publishing changes the exam, not the attempts, and the listen must then
  // send its last result again, with the results in.
  std::map<QString, DatabaseBackend::Cancel> examWatches;

  // The listen queue only.
  bool started = false;  // the store's listen is open (a query's waits for its first check)
  uint64_t latestSeq = 0;
  std::shared_ptr<SharedResults::Entry> latestResult;  // a query's newest snapshot
  std::optional<StoredDocument> latestDoc;              // a document's newest snapshot

  void stop() {
    over = true;
    DatabaseBackend::Cancel stopListen;
    std::map<QString, DatabaseBackend::Cancel> watches;
    {
      std::lock_guard lock(m);
      stopped = true;
      stopListen = std::exchange(cancel, nullptr);
      watches.swap(examWatches);
    }
    if (stopListen) stopListen();
    for (auto& [exam, stopWatch] : watches)
      if (stopWatch) stopWatch();
  }

  // Keeps a registration made with the store (under exam: an exam watch), or undoes it at once
  // when the listen stopped while it was being made.
  void keep(DatabaseBackend::Cancel registration, const QString& exam = {}) {
    {
      std::lock_guard lock(m);
      if (!stopped) {
        if (exam.isEmpty()) cancel = std::move(registration);
        else examWatches[exam] = std::move(registration);
        return;
      }
    }
    if (registration) registration();
  }
};

// Tickets order a judgement's request (its snapshot's arrival, its check being asked for) and
// the rules' reads: a read whose ticket is later than a judgement's began after that judgement
// was asked for, so it saw every commit the judgement's snapshot shows.
uint64_t drawTicket() {
  static std::atomic<uint64_t> tickets{0};
  return ++tickets;
}

// How judgements and the store's callbacks reach the plug-in: never through its state, which
// lives and goes on the plug-in's thread. Thread-safe.
struct ListenLine {
  HomeThread home;
  std::weak_ptr<DatabasePlugin::State> state;

  std::shared_ptr<const ListenScope> current() const {
    std::lock_guard lock(m);
    return scope;
  }
  void publish(std::shared_ptr<const ListenScope> s) {
    {
      std::lock_guard lock(m);
      scope = std::move(s);
    }
    std::lock_guard lock(memoMutex);
    memo.clear();
  }

  // The documents the rules read for a judgement asked for at `ticket`. A document another
  // judgement of this plug-in read after that moment is taken as it was read, not read again:
  // it is as new as the snapshot being judged, which is all a read now would promise. (When a
  // dashboard's four listens get a snapshot each from one commit, the administrator's profile
  // is read once for the four; a burst of snapshots queued for one listen reads it once.) A
  // read from before the ticket is never used: a role changed before the snapshot's commit is
  // always seen.
  DocumentReader reader(std::shared_ptr<DatabaseBackend> backend, uint64_t ticket) {
    return [this, backend = std::move(backend), ticket](const QString& path) -> StoredDocument {
      {
        std::lock_guard lock(memoMutex);
        auto it = memo.find(path);
        if (it != memo.end() && it->second.first > ticket) return it->second.second;
      }
      const uint64_t began = drawTicket();
      StoredDocument d = backend->get(path);
      std::lock_guard lock(memoMutex);
      if (memo.size() >= kMemoDocuments) memo.clear();
      auto& slot = memo[path];
      if (slot.first < began) slot = {began, d};
      return d;
    };
  }
  // Queues a judgement; dropped once the plug-in is closing.
  void post(std::function<void()> job) {
    std::lock_guard lock(m);
    if (queue) queue->post(std::move(job));
  }
  void open(SerialQueue* q) {
    std::lock_guard lock(m);
    queue = q;
  }
  void close() {
    std::lock_guard lock(m);
    queue = nullptr;
  }

 private:
  mutable std::mutex m;
  std::shared_ptr<const ListenScope> scope;
  SerialQueue* queue = nullptr;

  // The caller's profile, the exams of the attempts listened to: a few documents.
  static constexpr size_t kMemoDocuments = 32;
  std::mutex memoMutex;
  std::map<QString, std::pair<uint64_t, StoredDocument>> memo;
};

// One judgement's view: the scope it judges for, the documents the rules read, and the caller
// with their profile read through them.
struct Judging {
  const ListenScope& scope;
  DocumentReader read;
  Caller caller;
};

}  // namespace

struct DatabasePlugin::State : RequestScope, std::enable_shared_from_this<DatabasePlugin::State> {
  QPointer<engine::Messenger> messenger;
  // The thread the plug-in was made on: listens' events are sent and their ends decided there,
  // whatever thread the store's snapshots come from and the rules judge them on (a server's
  // connection lives on one of its I/O threads).
  HomeThread home;

  // Open listens, so that a change of caller can end the ones the new caller may not see.
  uint64_t nextListener = 0;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners;

  // Method calls run here, one after another in the order they came: their order is the
  // app's (a write, then a read that must see it), and the window never waits for the store.
  std::unique_ptr<SerialQueue> calls;
  // Listens are judged here, beside the calls: a sync does not wait behind a dashboard's
  // snapshot, nor a snapshot behind a batch of writes.
  std::unique_ptr<SerialQueue> judging;
  std::shared_ptr<ListenLine> line = std::make_shared<ListenLine>();
  uint64_t generation = 0;  // changes of caller so far
  // Told where each call's time went (see setCallObserver); shared by the calls under way.
  std::shared_ptr<const CallObserver> observer;

  // The caller, backend and settings as listens are judged from now on.
  void publishScope() {
    auto sc = std::make_shared<ListenScope>();
    static_cast<RequestScope&>(*sc) = static_cast<const RequestScope&>(*this);
    sc->generation = generation;
    line->publish(std::move(sc));
  }

  // ---- on the listen queue ----

  // Whether the listen may go on, when it has had no snapshot to judge yet.
  static RuleDecision allowed(const Judging& j, const Listener& l) {
    if (l.isQuery) return AccessRules::canQuery(j.caller, l.query, j.read);
    return AccessRules::canRead(j.caller, j.read(l.path), j.read);
  }

  static void watchExam(const std::shared_ptr<ListenLine>& line, const std::shared_ptr<Listener>& l,
                        const Judging& j, const StoredDocument& attempt) {
    const Value& examId = attempt.field(s("examId"));
    if (!examId.isString() || examId.toString().isEmpty() || examId.toString().contains(QLatin1Char('/'))) return;
    const QString exam = examId.toString();
    {
      std::lock_guard lock(l->m);
      if (l->stopped || l->examWatches.count(exam)) return;
      l->examWatches[exam] = nullptr;  // taken: the registration follows
    }
    // Only a change of whether the exam holds its results back matters (its other fields change
    // with every attempt started, say). The listen was just shown the attempt held back, so that
    // is where the watch starts: its first snapshot may already be the published exam, when the
    // release was committed before the watch took its first look. `held` is the queue's alone.
    auto held = std::make_shared<bool>(true);
    l->keep(j.scope.backend->listenDocument(
                s("exams/") + exam,
                [line, l, held](const StoredDocument& doc) {
                  const bool now = AccessRules::examHoldsResults(doc);
                  line->post([line, l, held, now, ticket = drawTicket()] {
                    const bool changed = now != *held;
                    *held = now;
                    if (!changed || l->over || l->latestSeq == 0) return;
                    judge(line, l, ticket, [&](Verdict& v, const Judging& j) {
                      judgeLatest(line, l, j, v);
                      v.again = true;
                    });
                  });
                },
                [](const CloudException&) {}),
            exam);
  }

  static void judgeQuery(const std::shared_ptr<ListenLine>& line, const std::shared_ptr<Listener>& l,
                         const Judging& j, Verdict& v) {
    const SharedResults::Entry& result = *l->latestResult;
    const Caller& c = j.caller;
    const DocumentReader& read = j.read;
    RuleDecision d = AccessRules::canQuery(c, l->query, read);
    if (d && !c.isAdmin()) {
      for (const auto& doc : *result.docs) {
        d = AccessRules::canRead(c, doc, read);
        if (!d) break;
      }
    }
    if (!d) {
      v.decision = d;
      return;
    }
    if (!c.isAdmin() && l->query.collection == QLatin1String("attempts")) {
      // Results an exam still holds back are taken out of this listener's copy; the shared
      // encoding stays for everybody else.
      std::optional<std::vector<StoredDocument>> shown;
      for (size_t i = 0; i < result.docs->size(); ++i) {
        StoredDocument doc = (*result.docs)[i];
        if (!AccessRules::holdBackResults(c, doc, read)) continue;
        watchExam(line, l, j, doc);
        if (!shown) shown = *result.docs;
        (*shown)[i] = std::move(doc);
      }
      if (shown) {
        keepOnly(*shown, l->query.select);
        v.event = engine::envelope::event(protocol::encodeDocuments(*shown));
        return;
      }
    }
    v.event = l->latestResult->event(l->query.select);
  }

  static void judgeDoc(const std::shared_ptr<ListenLine>& line, const std::shared_ptr<Listener>& l,
                       const Judging& j, Verdict& v) {
    // One look at the caller and one reader for the whole snapshot: the read rule and the
    // results held back judge the same moment, and the store is asked once rather than twice.
    const StoredDocument& doc = *l->latestDoc;
    const Caller& c = j.caller;
    const DocumentReader& read = j.read;
    if (RuleDecision d = AccessRules::canRead(c, doc, read); !d) {
      v.decision = d;
      return;
    }
    StoredDocument shown = doc;
    if (AccessRules::holdBackResults(c, shown, read)) watchExam(line, l, j, doc);
    v.event = engine::envelope::event(protocol::encodeDocument(shown));
  }

  static void judgeLatest(const std::shared_ptr<ListenLine>& line, const std::shared_ptr<Listener>& l,
                          const Judging& j, Verdict& v) {
    v.seq = l->latestSeq;
    if (l->isQuery) judgeQuery(line, l, j, v);
    else judgeDoc(line, l, j, v);
  }

  // Judges for the caller of this moment with how, and hands the verdict back home; a read the
  // store fails ends the listen with the store's error. ticket: drawn when the judgement was
  // asked for.
  template <typename How>
  static void judge(const std::shared_ptr<ListenLine>& line, const std::shared_ptr<Listener>& l, uint64_t ticket, How how) {
    const std::shared_ptr<const ListenScope> sc = line->current();
    Verdict v;
    v.generation = sc->generation;
    try {
      Judging j{*sc, line->reader(sc->backend, ticket), {}};
      j.caller.uid = sc->uid;
      j.caller.email = sc->email;
      if (j.caller.signedIn()) j.caller.profile = j.read(s("users/") + sc->uid);
      how(v, j);
    } catch (const CloudException& e) {
      v.failure = e;
    } catch (const std::exception& e) {
      v.failure = CloudException(s("internal"), QString::fromUtf8(e.what()));
    }
    line->home.post([state = line->state, l, v = std::move(v)]() mutable {
      if (auto st = state.lock()) st->take(l, std::move(v));
    });
  }

  // The listen's first check and the recheck after a change of caller: the newest snapshot
  // again for the new caller, or, before there is one, whether the listen may go on. A query's
  // listen reaches the store only once the check let it.
  static void check(const std::shared_ptr<ListenLine>& line, const std::shared_ptr<Listener>& l, uint64_t ticket) {
    if (l->over) return;
    judge(line, l, ticket, [&](Verdict& v, const Judging& j) {
      if (l->latestSeq) return judgeLatest(line, l, j, v);
      v.decision = allowed(j, *l);
      if (v.decision && !l->started) {
        open(line, l, j.scope);
        l->started = true;
      }
    });
  }

  // Opens the store's listen. Its snapshots are numbered as they come and queued for judging. A
  // snapshot with a newer one behind it in the queue is only noted: the newer one shows all it
  // shows (the store's own events already skip states that came close together), and a
  // dashboard under a burst of commits is not judged once for each.
  static void open(const std::shared_ptr<ListenLine>& line, const std::shared_ptr<Listener>& l, const ListenScope& sc) {
    auto onError = [line, l](const CloudException& e) {
      line->home.post([state = line->state, l, e] {
        if (auto st = state.lock()) st->end(l, e.code(), e.message());
      });
    };
    if (l->isQuery) {
      l->keep(sc.backend->listenQuery(
          l->query,
          [line, l](const std::vector<StoredDocument>& docs) {
            // Shared with every other listener that sees the same result: neither copied per
            // listener nor encoded again.
            std::shared_ptr<SharedResults::Entry> result = SharedResults::instance().find(docs);
            arrive(line, l, [result](Listener& x) { x.latestResult = result; });
          },
          onError));
    } else {
      l->keep(sc.backend->listenDocument(
          l->path, [line, l](const StoredDocument& doc) { arrive(line, l, [doc](Listener& x) { x.latestDoc = doc; }); },
          onError));
    }
  }

  // A snapshot from the store, on the store's thread: numbered there, so that the plug-in's
  // thread knows whether a newer one is already queued behind it; `keep` stores it as the
  // listen's newest.
  template <class Keep>
  static void arrive(const std::shared_ptr<ListenLine>& line, const std::shared_ptr<Listener>& l, Keep keep) {
    const uint64_t seq = ++l->arrived;
    line->post([line, l, keep = std::move(keep), seq, ticket = drawTicket()] {
      if (l->over) return;
      l->latestSeq = seq;
      keep(*l);
      if (seq != l->arrived) return;
      judge(line, l, ticket, [&](Verdict& v, const Judging& j) { judgeLatest(line, l, j, v); });
    });
  }

  // ---- on the plug-in's thread ----

  void end(const std::shared_ptr<Listener>& l, const QString& code, const QString& message) {
    if (l->ended) return;
    l->ended = true;
    l->sink->error(code, message);
    l->stop();
  }

  void take(const std::shared_ptr<Listener>& l, Verdict v) {
    if (l->ended) return;
    // Judged for an earlier caller: the recheck queued behind it judges for this one. A newer
    // snapshot it sends anyway; a snapshot sent once more (results released) it must send again.
    if (v.generation != generation) {
      if (v.again && !v.event.isEmpty()) l->owed = true;
      return;
    }
    if (v.failure) return end(l, v.failure->code(), v.failure->message());
    if (!v.decision) {
      qCDebug(lcDatabase).noquote() << "listen ended:" << v.decision.reason;
      return end(l, kPermissionDenied, QStringLiteral("Missing or insufficient permissions."));
    }
    if (v.event.isEmpty()) return;
    // A snapshot older than one sent, or sent already, is not news (a recheck judges the
    // newest snapshot again, which was sent unless a verdict on it came for an earlier caller).
    if (v.seq < l->sentSeq || (v.seq == l->sentSeq && !v.again && !l->owed)) return;
    l->sentSeq = v.seq;
    l->owed = false;
    l->sink->successEncoded(v.event);
  }

  std::function<void()> listen(const Value& args, std::shared_ptr<engine::EventChannel::EventSink> sink) {
    const Value::Map& a = protocol::argsMap(args);
    const QString kind = protocol::requireText(a, "kind");
    auto l = std::make_shared<Listener>();
    l->sink = sink;
    if (kind == QLatin1String("doc")) {
      l->path = protocol::requireText(a, "path");
      checkDocPath(l->path);
    } else if (kind == QLatin1String("query")) {
      l->isQuery = true;
      l->query = decodeQuery(a);
    } else {
      throw CloudException(kInvalidArgument, QStringLiteral("Unknown listen kind \"%1\".").arg(kind));
    }
    if (l->isQuery) {
      // Judged before the store runs it: a query the caller may not make costs the store nothing.
      line->post([line = line, l, ticket = drawTicket()] { check(line, l, ticket); });
    } else {
      // Registered at once, which reads nothing here: the document's first snapshot is judged
      // before anything of it is sent, as every later one is.
      l->started = true;
      open(line, l, *line->current());
    }
    const uint64_t id = nextListener++;
    listeners[id] = l;
    std::weak_ptr<State> weak = weak_from_this();
    return [weak, id, l] {
      l->ended = true;
      l->stop();
      if (auto st = weak.lock()) st->listeners.erase(id);
    };
  }

  // How a call's answer leaves, on its worker or, for a commit that finished elsewhere (in a
  // lane of the server's), on the thread that finished it: told to the observer, given, and
  // only then does the call's Hold on its queue go, so that the connection's next call starts
  // after this one's answer, as when every call ended on its worker.
  struct Answer {
    engine::MethodResult result;
    std::shared_ptr<const CallObserver> observer;
    std::shared_ptr<CallTimes> times;
    std::shared_ptr<engine::MethodCall> call;
    SerialQueue::Hold hold;

    void give(std::shared_ptr<Value> value, std::exception_ptr error) noexcept {
      try {
        // Told before the answer leaves, so that the answer's own way back is not counted here.
        if (observer) {
          times->done = CallTimes::Clock::now();
          (*observer)(call->method, *times);
        }
        if (!error) {
          result.success(*value);
        } else {
          try {
            std::rethrow_exception(error);
          } catch (const CloudException& e) {
            result.error(e.code(), e.message());
          } catch (const std::exception& e) {
            qCWarning(lcDatabase).noquote() << call->method << "failed:" << e.what();
            result.error(s("internal"), QString::fromUtf8(e.what()));
          } catch (...) {
            result.error(s("internal"), QStringLiteral("The database call failed."));
          }
        }
      } catch (...) {
        qCWarning(lcDatabase).noquote() << call->method << "could not be answered";
      }
      // A call and its answer can be large (a batch of writes, a page of documents): those
      // are freed off this thread. A small pair (a sync's) is freed here: handing every call
      // over woke a pooled thread for each, which cost more than the freeing.
      int budget = kFreedInPlace;
      if ((value && !fewValues(*value, budget)) || (call && !fewValues(call->args, budget)))
        runInBackground([value = std::move(value), call = std::move(call)] {});
      value.reset();
      call.reset();
      hold.release();
    }
  };

  void run(const QString& callerUid, const engine::MethodCall& call, const engine::MethodResult& result) {
    // A call stamped with another caller than the current one is never told this one's e-mail.
    std::optional<QString> callerEmail = callerUid == uid ? email : std::optional<QString>(QString());
    std::shared_ptr<CallTimes> times;
    if (observer) {
      times = std::make_shared<CallTimes>();
      times->queued = CallTimes::Clock::now();
    }
    calls->postHeld([scope = RequestScope{backend, callerUid, settings, std::move(callerEmail)}, call, result,
                     observer = observer, times](SerialQueue::Hold hold) mutable {
      if (times) {
        times->started = CallTimes::Clock::now();
        scope.times = times;
      }
      auto answer = std::make_shared<Answer>(
          Answer{result, observer, times, std::make_shared<engine::MethodCall>(std::move(call)), std::move(hold)});
      const engine::MethodCall& c = *answer->call;
      try {
        if (c.method == QLatin1String("commit")) {
          // The commit may wait its turn elsewhere: this worker goes on to other calls, and the
          // answer keeps this queue's Hold until then.
          scope.commit(protocol::argsMap(c.args), [answer](std::exception_ptr error, Timestamp at) {
            std::shared_ptr<Value> value;
            if (!error) {
              try {
                value = std::make_shared<Value>(Value::Map{{s("commitTime"), Value(at)}});
              } catch (...) {
                error = std::current_exception();
              }
            }
            answer->give(std::move(value), error);
          });
          return;
        }
        answer->give(std::make_shared<Value>(scope.handle(c.method, c.args)), nullptr);
      } catch (...) {
        answer->give(nullptr, std::current_exception());
      }
    });
  }

  // The caller changed: every open listen is judged again for the new one.
  void recheckListeners() {
    ++generation;
    publishScope();
    for (auto& [id, l] : listeners) {
      if (l->ended) continue;
      line->post([line = line, l = l, ticket = drawTicket()] { check(line, l, ticket); });
    }
  }
};

DatabasePlugin::DatabasePlugin(engine::Messenger* messenger, std::shared_ptr<DatabaseBackend> backend,
                               std::shared_ptr<WorkerPool> workers, std::shared_ptr<WorkerPool> listenWorkers)
    : s_(std::make_shared<State>()) {
  s_->messenger = messenger;
  s_->backend = std::move(backend);
  if (!listenWorkers) listenWorkers = workers;
  s_->calls = workers ? std::make_unique<SerialQueue>(QStringLiteral("database"), std::move(workers))
                      : std::make_unique<SerialQueue>(QStringLiteral("database"));
  s_->judging = listenWorkers ? std::make_unique<SerialQueue>(QStringLiteral("listens"), std::move(listenWorkers))
                              : std::make_unique<SerialQueue>(QStringLiteral("listens"));
  s_->line->home = s_->home;
  s_->line->state = s_;
  s_->line->open(s_->judging.get());
  s_->publishScope();
  std::weak_ptr<State> weak = s_;
  engine::MethodChannel(messenger, s(channels::kDatabase))
      .setMethodCallHandler([weak](const engine::MethodCall& call, const engine::MethodResult& result) {
        auto st = weak.lock();
        if (!st) {
          result.error(s("unavailable"), QStringLiteral("The database is closed."));
          return;
        }
        if (!st->backend) {
          result.error(s("unavailable"), QStringLiteral("The database is not open yet."));
          return;
        }
        // The request runs for the caller signed in now, whenever the worker reaches it.
        st->run(st->uid, call, result);
      });
  engine::EventChannel(messenger, s(channels::kDatabaseEvents))
      .setStreamHandler([weak](const Value& args, std::shared_ptr<engine::EventChannel::EventSink> sink)
                            -> std::function<void()> {
        auto st = weak.lock();
        if (!st) {
          sink->error(s("unavailable"), QStringLiteral("The database is closed."));
          return {};
        }
        if (!st->backend) {
          sink->error(s("unavailable"), QStringLiteral("The database is not open yet."));
          return {};
        }
        try {
          return st->listen(args, sink);
        } catch (const CloudException& e) {
          sink->error(e.code(), e.message());
        } catch (const std::exception& e) {
          sink->error(s("internal"), QString::fromUtf8(e.what()));
        }
        return {};
      });
}

DatabasePlugin::~DatabasePlugin() {
  // Nothing more is queued for judging; what is queued finds its listen stopped.
  s_->line->close();
  // Open listens end visibly rather than going quiet.
  auto open = std::move(s_->listeners);
  s_->listeners.clear();
  for (auto& [id, l] : open) {
    l->stop();
    if (!l->ended) {
      l->ended = true;
      l->sink->error(s("unavailable"), QStringLiteral("The database is closed."));
    }
  }
  if (s_->messenger) {
    s_->messenger->setHandler(s(channels::kDatabase), {});
    s_->messenger->setHandler(s(channels::kDatabaseEvents), {});
  }
  // Calls already taken still run (a student's last answers among them); their answers reach
  // the app if it is still there. Snapshots still on their way find nobody to judge them; a
  // judgement under way finishes on its own and its verdict goes nowhere.
  s_->calls.reset();
  s_->judging.reset();
  s_->home.close();
}

void DatabasePlugin::attach(std::shared_ptr<DatabaseBackend> backend) {
  s_->backend = std::move(backend);
  s_->publishScope();
}

void DatabasePlugin::setRuleSettings(const RuleSettings& settings) {
  s_->settings = settings;
  s_->publishScope();
}

void DatabasePlugin::setCaller(const QString& uid, std::optional<QString> email) {
  if (uid == s_->uid) {
    s_->email = std::move(email);
    s_->publishScope();
    return;
  }
  s_->uid = uid;
  s_->email = std::move(email);
  s_->recheckListeners();
}

QString DatabasePlugin::caller() const { return s_->uid; }

void DatabasePlugin::setCallObserver(CallObserver observer) {
  s_->observer = observer ? std::make_shared<const CallObserver>(std::move(observer)) : nullptr;
}

void DatabasePlugin::call(const QString& uid, const engine::MethodCall& call, const engine::MethodResult& result) {
  if (!s_->backend) {
    result.error(s("unavailable"), QStringLiteral("The database is not open yet."));
    return;
  }
  s_->run(uid, call, result);
}

}  // namespace zel::plugins
