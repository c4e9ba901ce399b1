/*
 * Defines the app's global state providers over the cloud store and the helpers behind them. Most
 * list providers build a query, narrow it with select to fields that do not churn, and map each
 * snapshot through modelsOf. Those the store's rules gate call followSignIn, so they rebuild when
 * the signed-in user changes. The profile stream first awaits ensureProfileDoc, then forwards the
 * users document. Dashboard counters are polled: a DashboardRun fetches a table of signed count
 * and sum queries, then reschedules itself on the current Clock until its stream is cancelled.
 */
#include "app/providers/providers.h"

#include <QDebug>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "app/core/constants.h"
#include "app/providers/clock.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"

namespace zel::app {

using state::Ref;

namespace {

// Used for field, collection and provider names written as plain C string literals.
QString key(const char* text) { return QString::fromLatin1(text); }

template <typename Model>
QList<Model> modelsOf(const cloud::QuerySnapshot& snapshot) {
  // Keeps the snapshot's document order, so the list is ordered exactly as the query asked. Each
  // document becomes one model built from its id and data.
  QList<Model> out;
  out.reserve(static_cast<qsizetype>(snapshot.size()));
  for (const auto& doc : snapshot.docs()) out.append(Model::fromDoc(doc.id(), doc.data()));
  return out;
}

// The signed-in user's id; empty while the state is loading or nobody is signed in. Raises the
// auth stream's error when it failed before delivering anything, so the caller fails with it.
QString watchedUid(Ref& ref) {
  // ref.watch registers the dependency on the auth state. Every provider that calls this is
  // therefore rebuilt on each auth change, even one that ignores the returned id.
  const std::optional<cloud::User> user = ref.watch(authStateProvider).valueOr(std::nullopt);
  return user ? user->uid : QString();
}

// For lists the store's rules open only to signed-in users: the provider starts again whenever
// the signed-in user changes. Without this, a listen refused in the moment between a sign-out
// and the next sign-in would leave its error standing for the rest of the run.
void followSignIn(Ref& ref) { (void)watchedUid(ref); }

cloud::Firestore database() { return cloud::Firestore::instance(); }

QStringList keys(std::initializer_list<const char*> names) {
  QStringList out;
  for (const char* n : names) out << key(n);
  return out;
}

// What an exam card, a search and the course counts read; never "attemptCount" or "updatedAt",
// which change whenever any student starts the exam.
QStringList listedExamFields() {
  // Identical to feedFields in course_exam_feed.cpp. The catalogue providers and the paged feed
  // read the same fields from each exam.
  return keys({"title", "description", "instructions", "durationMin", "totalMarks", "passMarks", "negativeMark",
               "shuffleQ", "shuffleO", "priceInr", "resultMode", "scheduleStart", "scheduleEnd", "status",
               "resultsPublished", "questionCount", "createdAt", "keyHash", "folder", "examType"});
}

// What the result cards and figures read; the answers, orders and proctoring log stay out,
// since an exam in progress rewrites them every few seconds.
QStringList listedAttemptFields() {
  return keys({"examId", "studentId", "studentName", "rollNo", "status", "startedAt", "submittedAt", "score",
               "totalMarks", "percentage", "passed", "correctCount", "wrongCount", "skippedCount", "gradedBy",
               "autoSubmitted"});
}

// ---- the profile: repaired first, then followed ---------------------------------------------

std::optional<UserModel> profileOf(const cloud::DocumentSnapshot& snap) {
  // A missing users document becomes nullopt rather than an error, so the stream reports "no
  // profile" as an ordinary value.
  if (!snap.exists()) return std::nullopt;
  return UserModel::fromDoc(snap.id(), snap.data());
}

// Shared between the coroutine and the stream's cancel function. cancelled stops a coroutine still
// awaiting ensureProfileDoc from opening a listen. inner holds the listen once it is open, so
// cancel can end it.
struct ProfileListen {
  bool cancelled = false;
  Subscription inner;
};

QCoro::Task<> followProfile(std::shared_ptr<AuthService> auth, QString uid, Emitter<std::optional<UserModel>> out,
                            std::shared_ptr<ProfileListen> listen) {
  try {
    // The profile document is repaired before any listen is opened. A failure ends the stream with
    // that error, and no listen is ever opened.
    co_await auth->ensureProfileDoc();
  } catch (...) {
    out.addError(std::current_exception());
    co_return;
  }
  // Cancel may have run during the await. A listen opened now would have nothing left to cancel
  // it, because the cancel function has already run.
  if (listen->cancelled) co_return;
  // The document stream's values, error and close are all forwarded, so out ends when the document
  // listen ends.
  listen->inner = database()
                      .collection(key("users"))
                      .doc(uid)
                      .snapshots()
                      .map(&profileOf)
                      .listen([out](const std::optional<UserModel>& profile) { out.add(profile); },
                              [out](std::exception_ptr error) { out.addError(error); }, [out] { out.close(); });
}

Stream<std::optional<UserModel>> profileStream(std::shared_ptr<AuthService> auth, QString uid) {
  return Stream<std::optional<UserModel>>(
      [auth, uid](const Emitter<std::optional<UserModel>>& out) -> std::function<void()> {
        auto listen = std::make_shared<ProfileListen>();
        spawn(followProfile(auth, uid, out, listen), "userProfileProvider");
        return [listen] {
          listen->cancelled = true;
          listen->inner.cancel();
        };
      });
}

// ---- the dashboard counters ----------------------------------------------------------------

using Filters = std::vector<std::pair<QString, Value>>;

// One counter: the count of a query, or the sum of "amountInr" over it. Revenue is a signed
// combination of sums (see counterSpecs).
struct CounterSpec {
  QString name;
  QString collection;
  std::vector<std::pair<int, Filters>> terms;  // sign and the equality filters of each query
  // When true, each term adds sign × the truncated sum of amountInr. Otherwise it adds sign × the
  // count.
  bool sumOfAmount = false;
};

// Builds the table fresh on each call. dashboardCounterNames and dashboardQueriesPerFetch cache
// values derived from it, so table order sets the order of the names.
std::vector<CounterSpec> counterSpecs() {
  std::vector<CounterSpec> specs;
  // add makes a counter with a single term of sign +1.
  const auto add = [&specs](const char* name, const char* collection, Filters filters, bool sum = false) {
    specs.push_back(CounterSpec{key(name), key(collection), {{1, std::move(filters)}}, sum});
  };
  const auto is = [](const char* field, const Value& v) { return std::pair<QString, Value>(key(field), v); };
  const Value verified(key("verified"));
  add("students", "users", {is("role", Value(key("student")))});
  // Blocked administrators are no students: "x of y active" compares students with students.
  add("blocked", "users", {is("role", Value(key("student"))), is("isActive", Value(false))});
  add("pendingOrders", "orders", {is("status", Value(key("pending")))});
  add("verifiedOrders", "orders", {is("status", verified)});
  // A free grant is a verified order at the exam's price, but no money came in. Grants carry
  // "grantedBy" true; older ones only the reference "GRANTED"; most carry both. Paid revenue
  // is every verified order's amount less the union of the two kinds of grant.
  const Value granted(key(OrderUtr::granted));
  // Inclusion–exclusion over verified orders: all − grantedBy − granted reference + both. Example:
  // sums of 1000, 300, 250 and 200 give 1000 − 300 − 250 + 200 = 650. A grant carrying both marks
  // is thus subtracted once, not twice.
  specs.push_back(CounterSpec{key("revenueTotal"),
                              key("orders"),
                              {{1, {is("status", verified)}},
                               {-1, {is("status", verified), is("grantedBy", Value(true))}},
                               {-1, {is("status", verified), is("utr", granted)}},
                               {1, {is("status", verified), is("utr", granted), is("grantedBy", Value(true))}}},
                              true});
  // An empty filter list counts the whole collection.
  add("exams", "exams", {});
  add("examsDraft", "exams", {is("status", Value(key("draft")))});
  add("examsPublished", "exams", {is("status", Value(key("published")))});
  add("examsClosed", "exams", {is("status", Value(key("closed")))});
  add("submissions", "attempts", {is("status", Value(key("submitted")))});
  add("inProgress", "attempts", {is("status", Value(key("in_progress")))});
  return specs;
}

// No sum or a NaN gives 0. Otherwise the fraction is dropped toward zero: 1999.75 gives 1999 and
// −2.5 gives −2.
int64_t truncatedSum(const std::optional<double>& sum) {
  if (!sum || std::isnan(*sum)) return 0;
  // Out-of-range sums stay at the limit rather than wrapping around.
  if (*sum >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (*sum <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(*sum));
}

// Only logs. Whether the error also reaches the stream is decided by the caller.
void logDashboardFailure(const char* what, const std::exception_ptr& error) {
  qDebug().noquote() << QStringLiteral("dashboardCounts: %1 failed: %2").arg(QLatin1String(what), errorText(error));
}

// One listen of dashboardCountsProvider: a fetch, then a fetch 30 seconds after each one ends.
class DashboardRun : public std::enable_shared_from_this<DashboardRun> {
 public:
  // clock is the Clock current when the stream was listened to. A clock installed later does not
  // affect this run.
  DashboardRun(cloud::Firestore db, Emitter<DashboardCounts> out, Clock* clock)
      : db(std::move(db)), out(std::move(out)), clock(clock) {}

  // Marks the run cancelled, then cancels any pending timer. Moving the cancel out first leaves
  // cancelTimer empty before it runs. A fetch already in flight is not interrupted; it sees
  // cancelled after its await and drops its result.
  void stop() {
    cancelled = true;
    if (cancelTimer) {
      auto cancel = std::move(cancelTimer);
      cancelTimer = nullptr;
      cancel();
    }
  }

  void scheduleNext();

  cloud::Firestore db;
  Emitter<DashboardCounts> out;
  Clock* clock;
  // Checked by the fetch after its await and by the timer callback before it spawns the next
  // fetch.
  bool cancelled = false;
  // Empty while a fetch runs. scheduleNext sets it, and the timer callback clears it when it
  // fires.
  Clock::Cancel cancelTimer;
};

// first marks the initial fetch. Its failure ends the stream with an error. Later failures are
// only logged, and the cycle continues.
QCoro::Task<> runDashboardFetch(std::shared_ptr<DashboardRun> run, bool first) {
  std::optional<DashboardCounts> counts;
  std::exception_ptr error;
  try {
    DashboardCounts fetched = co_await fetchDashboardCounts(run->db);
    counts.emplace(std::move(fetched));
  } catch (...) {
    error = std::current_exception();
  }
  // After stop, neither the result nor the error is delivered, and no further fetch is scheduled.
  if (run->cancelled) co_return;
  if (counts) {
    run->out.add(*counts);
  } else if (first) {
    // Without a first map there is nothing to show: the provider takes the error.
    logDashboardFailure("initial fetch", error);
    run->out.addError(error);
    // No next round is scheduled after a failed first fetch. The run stays idle until the stream
    // is listened to again.
    co_return;
  } else {
    // The last map stays the provider's value; the next fetch comes on the usual cycle.
    logDashboardFailure("refresh", error);
  }
  // The next fetch is scheduled only once this one has ended, so fetches never overlap. The wait
  // runs from the end of one fetch, not from its start.
  run->scheduleNext();
}

void DashboardRun::scheduleNext() {
  // The timer holds only a weak pointer, so a pending timer does not keep the run alive. The run
  // lives through the stream's cancel lambda and any running fetch.
  std::weak_ptr<DashboardRun> weak = shared_from_this();
  cancelTimer = clock->schedule(std::chrono::milliseconds(kDashboardRefreshMs), [weak] {
    auto run = weak.lock();
    if (!run || run->cancelled) return;
    // Cleared before spawning, so a stop during the coming fetch finds no spent cancel to call.
    run->cancelTimer = nullptr;
    spawn(runDashboardFetch(run, false), "dashboardCountsProvider");
  });
}

Stream<DashboardCounts> dashboardCountsStream() {
  return Stream<DashboardCounts>([](const Emitter<DashboardCounts>& out) -> std::function<void()> {
    // Each listen gets its own run and its own first fetch. The returned lambda is the stream's
    // cancel, which stops that run.
    auto run = std::make_shared<DashboardRun>(database(), out, &Clock::current());
    spawn(runDashboardFetch(run, true), "dashboardCountsProvider");
    return [run] { run->stop(); };
  });
}

// The shared_ptr parameter lives in the coroutine frame, which keeps the service alive until the
// count comes back.
QCoro::Task<int64_t> countOrphans(std::shared_ptr<AdminService> admin) {
  const int64_t count = co_await admin->countOrphanSubmissions();
  co_return count;
}

}  // namespace

// ---- services --------------------------------------------------------------------------------

const state::Provider<std::shared_ptr<AuthService>> authServiceProvider(
    [](Ref&) { return std::make_shared<AuthService>(); }, key("authServiceProvider"));
// These service builders watch nothing, so nothing in their builds makes them rebuild.
const state::Provider<std::shared_ptr<ExamService>> examServiceProvider(
    [](Ref&) { return std::make_shared<ExamService>(); }, key("examServiceProvider"));
const state::Provider<std::shared_ptr<AttemptService>> attemptServiceProvider(
    [](Ref&) { return std::make_shared<AttemptService>(); }, key("attemptServiceProvider"));
const state::Provider<std::shared_ptr<AdminService>> adminServiceProvider(
    [](Ref&) { return std::make_shared<AdminService>(); }, key("adminServiceProvider"));
const state::Provider<std::shared_ptr<OrderService>> orderServiceProvider(
    [](Ref&) { return std::make_shared<OrderService>(); }, key("orderServiceProvider"));
const state::Provider<std::shared_ptr<SettingsService>> settingsServiceProvider(
    [](Ref&) { return std::make_shared<SettingsService>(); }, key("settingsServiceProvider"));

const state::StateProvider<int> studentTabProvider(0, key("studentTabProvider"));

// ---- live data -------------------------------------------------------------------------------

const state::StreamProvider<std::optional<cloud::User>> authStateProvider(
    [](Ref& ref) { return ref.watch(authServiceProvider)->authChanges(); }, key("authStateProvider"));

// No dependencies: the link status is the same whoever is signed in.
const state::StreamProvider<cloud::LinkStatus> serverLinkProvider([](Ref&) { return cloud::ServerLink::changes(); },
                                                                 key("serverLinkProvider"));

const state::StreamProvider<std::optional<UserModel>> userProfileProvider(
    [](Ref& ref) {
      const QString uid = watchedUid(ref);
      // While loading or signed out, the stream gives a single nullopt value rather than no value
      // at all, so screens see "no profile" instead of waiting.
      if (uid.isEmpty()) return Stream<std::optional<UserModel>>::value(std::nullopt);
      // ref.read, not watch: the auth service does not become a dependency. watchedUid already
      // ties this provider to the sign-in.
      return profileStream(ref.read(authServiceProvider), uid);
    },
    key("userProfileProvider"));

const state::StreamProvider<QList<ExamModel>> publishedExamsProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return ref.watch(examServiceProvider)->watchPublishedExams();
    },
    key("publishedExamsProvider"));

const state::StreamProvider<QList<ExamModel>> allExamsProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return ref.watch(examServiceProvider)->watchAllExams();
    },
    key("allExamsProvider"));

namespace {

// A course's published exams, newest first; "General" holds the exams filed under no course.
cloud::Query publishedInCourse(const QString& course) {
  return database()
      .collection(key("exams"))
      .where(key("status"), Value(key("published")))
      .where(key("folder"), Value(course == QLatin1String("General") ? QString() : course))
      .orderBy(key("createdAt"), true);
}

}  // namespace

const state::StreamProviderFamily<QList<ExamModel>> courseCatalogueProvider(
    [](Ref& ref, const QString& course) {
      followSignIn(ref);
      return publishedInCourse(course)
          .select(listedExamFields())
          .snapshots()
          .map(&modelsOf<ExamModel>);
    },
    key("courseCatalogueProvider"));

// Projects each exam down to four fields. Edits to any other field of an exam leave this
// provider's models unchanged.
const state::StreamProviderFamily<QList<ExamModel>> courseSeriesProvider(
    [](Ref& ref, const QString& course) {
      followSignIn(ref);
      return publishedInCourse(course)
          // "status" too: the store's rules read it to let each exam through.
          .select(keys({"status", "folder", "examType", "questionCount"}))
          .snapshots()
          .map(&modelsOf<ExamModel>);
    },
    key("courseSeriesProvider"));

// Every sign-in change builds a fresh ExamLookup, so results gathered under one user are dropped
// when another signs in.
const state::Provider<std::shared_ptr<ExamLookup>> examLookupProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return std::make_shared<ExamLookup>(database());
    },
    key("examLookupProvider"));

const state::StreamProvider<QList<AttemptModel>> myAttemptsProvider(
    [](Ref& ref) {
      // With an empty uid (signed out or loading), the query is still built, filtering studentId
      // on the empty string.
      const QString uid = watchedUid(ref);
      return database()
          .collection(key("attempts"))
          .where(key("studentId"), Value(uid))
          .orderBy(key("startedAt"), true)
          .select(listedAttemptFields())
          .snapshots()
          .map(&modelsOf<AttemptModel>);
    },
    key("myAttemptsProvider"));

// Only in-progress attempts, with the same fields and ordering as myAttemptsProvider.
const state::StreamProvider<QList<AttemptModel>> myOpenAttemptsProvider(
    [](Ref& ref) {
      const QString uid = watchedUid(ref);
      return database()
          .collection(key("attempts"))
          .where(key("studentId"), Value(uid))
          .where(key("status"), Value(key(AttemptStatus::inProgress)))
          .orderBy(key("startedAt"), true)
          .select(listedAttemptFields())
          .snapshots()
          .map(&modelsOf<AttemptModel>);
    },
    key("myOpenAttemptsProvider"));

const state::StreamProviderFamily<QList<AttemptModel>> myLatestAttemptsProvider(
    [](Ref& ref, const QString& count) {
      const QString uid = watchedUid(ref);
      // A key that does not read as a number asks for one attempt, never for all of them.
      const int n = std::max(1, count.toInt());
      return database()
          .collection(key("attempts"))
          .where(key("studentId"), Value(uid))
          .orderBy(key("startedAt"), true)
          .limit(n)
          .select(listedAttemptFields())
          .snapshots()
          .map(&modelsOf<AttemptModel>);
    },
    key("myLatestAttemptsProvider"));

const state::StreamProvider<QList<OrderModel>> myOrdersProvider(
    [](Ref& ref) {
      auto orders = ref.watch(orderServiceProvider);
      // The uid goes straight to the service. watchedUid also makes this provider follow sign-in
      // changes.
      return orders->watchMyOrders(watchedUid(ref));
    },
    key("myOrdersProvider"));

const state::StreamProvider<QList<Value::Map>> mySessionsProvider(
    [](Ref& ref) {
      const QString uid = watchedUid(ref);
      // Signed out or loading: an empty stream rather than a query for an empty uid.
      if (uid.isEmpty()) return Stream<QList<Value::Map>>::empty();
      // The same query and the same maps as the admin's view of any user's sessions.
      return AdminService(database()).watchUserSessions(uid);
    },
    key("mySessionsProvider"));

const state::StreamProvider<AppSettings> appSettingsProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return ref.watch(settingsServiceProvider)->watchSettings();
    },
    key("appSettingsProvider"));

const state::StreamProvider<QList<UserModel>> allUsersProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return ref.watch(adminServiceProvider)->watchAllUsers();
    },
    key("allUsersProvider"));

const state::StreamProvider<QList<UserModel>> activeUsersProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return ref.watch(adminServiceProvider)->watchUsers(false);
    },
    key("activeUsersProvider"));

const state::StreamProvider<QList<UserModel>> pendingUsersProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return ref.watch(adminServiceProvider)->watchUsers(true);
    },
    key("pendingUsersProvider"));

const state::StreamProvider<QList<OrderModel>> allOrdersProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return ref.watch(orderServiceProvider)->watchAll();
    },
    key("allOrdersProvider"));

// The six most recently created users.
const state::StreamProvider<QList<UserModel>> recentUsersProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return database()
          .collection(key("users"))
          .orderBy(key("createdAt"), true)
          .limit(6)
          .snapshots()
          .map(&modelsOf<UserModel>);
    },
    key("recentUsersProvider"));

// Capped at the 200 most recent orders; consumers see only this window.
const state::StreamProvider<QList<OrderModel>> dashboardOrdersProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return database()
          .collection(key("orders"))
          .orderBy(key("createdAt"), true)
          .limit(200)
          .snapshots()
          .map(&modelsOf<OrderModel>);
    },
    key("dashboardOrdersProvider"));

// The twelve most recently started attempts, across all students.
const state::StreamProvider<QList<AttemptModel>> recentAttemptsProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return database()
          .collection(key("attempts"))
          .orderBy(key("startedAt"), true)
          .limit(12)
          .snapshots()
          .map(&modelsOf<AttemptModel>);
    },
    key("recentAttemptsProvider"));

const state::StreamProvider<DashboardCounts> dashboardCountsProvider(
    [](Ref& ref) {
      // Each start is a round of counts: none until the sign-in is known, or its arrival
      // would start a second round at once.
      const auto auth = ref.watch(authStateProvider);
      // Only the pure loading state, with neither an earlier value nor an error, returns the empty
      // stream. Once auth has a value or an error, the real round starts.
      if (auth.isLoading() && !auth.hasValue() && !auth.hasError()) return Stream<DashboardCounts>::empty();
      followSignIn(ref);
      return dashboardCountsStream();
    },
    key("dashboardCountsProvider"));

const state::StreamProvider<RevenueDays> dashboardRevenueProvider(
    [](Ref& ref) {
      followSignIn(ref);
      return watchRevenueDays(database());
    },
    key("dashboardRevenueProvider"));

const state::FutureProvider<int64_t> orphanSubmissionsProvider(
    [](Ref& ref) {
      followSignIn(ref);
      // A one-shot count. It is recounted whenever the signed-in user or the admin service
      // changes, since both are watched.
      return countOrphans(ref.watch(adminServiceProvider));
    },
    key("orphanSubmissionsProvider"));

// ---- per id ----------------------------------------------------------------------------------

const state::StreamProviderFamily<std::optional<AttemptModel>> attemptProvider(
    [](Ref& ref, const QString& examId) {
      auto attempts = ref.watch(attemptServiceProvider);
      // Keyed by exam id, for the signed-in student. watchedUid already watches auth, so no
      // separate followSignIn is needed.
      return attempts->watchAttempt(examId, watchedUid(ref));
    },
    key("attemptProvider"));

const state::StreamProviderFamily<QList<Value::Map>> userSessionsProvider(
    [](Ref& ref, const QString& uid) {
      // These admin views are keyed by a student's uid, and each also rebuilds when the signed-in
      // user changes.
      followSignIn(ref);
      return ref.watch(adminServiceProvider)->watchUserSessions(uid);
    },
    key("userSessionsProvider"));

const state::StreamProviderFamily<QList<AttemptModel>> studentAttemptsProvider(
    [](Ref& ref, const QString& uid) {
      followSignIn(ref);
      return ref.watch(adminServiceProvider)->watchStudentAttempts(uid);
    },
    key("studentAttemptsProvider"));

const state::StreamProviderFamily<QList<OrderModel>> studentOrdersProvider(
    [](Ref& ref, const QString& uid) {
      followSignIn(ref);
      return ref.watch(adminServiceProvider)->watchStudentOrders(uid);
    },
    key("studentOrdersProvider"));

// ---- the published exams of every course ---------------------------------------------------------

QCoro::Task<QList<ExamModel>> fetchPublishedCatalogue() {
  // Same projection as the cards, in the catalogue's order. This is a single get, not a live
  // listen.
  const cloud::Query query = database()
                                .collection(key("exams"))
                                .where(key("status"), Value(key("published")))
                                .orderBy(key("createdAt"), true)
                                .select(listedExamFields());
  const cloud::QuerySnapshot snap = co_await query.get();
  co_return modelsOf<ExamModel>(snap);
}

// Runs one count query per course in C::courses(), each awaited in turn. When total is set, it
// then counts all published exams and appends that count under an empty name, so callers can tell
// it apart from the courses.
QCoro::Task<std::vector<std::pair<QString, int>>> fetchCourseCounts(bool total) {
  std::vector<std::pair<QString, int>> out;
  const cloud::Query published = database().collection(key("exams")).where(key("status"), Value(key("published")));
  for (const QString& course : C::courses()) {
    const cloud::Query ofCourse = published.where(key("folder"), Value(course));
    const int64_t n = co_await ofCourse.count();
    out.emplace_back(course, int(n));
  }
  if (total) {
    const int64_t n = co_await published.count();
    out.emplace_back(QString(), int(n));
  }
  co_return out;
}

namespace {

// The folders of `counts` (fetchCourseCounts with the total) holding exams, and whether the
// exams of no folder (`general` of them) make up the rest of the total.
bool foldersFromCounts(const std::vector<std::pair<QString, int>>& counts, int64_t general, QStringList& inUse) {
  // Example: counts {A:3, B:0, "":10} with general 5 give accounted 8 and inUse [A, General]. The
  // result is false, since 8 < 10.
  int64_t accounted = general;
  int64_t total = 0;
  for (const auto& [course, n] : counts) {
    if (course.isEmpty()) {
      total = n;
    } else {
      accounted += n;
      if (n > 0) inUse << course;
    }
  }
  if (general > 0) inUse << key("General");
  // True when the per-course and no-folder counts cover the total, so no published exam sits in a
  // folder outside C::courses().
  return accounted >= total;
}

}  // namespace

QCoro::Task<QStringList> fetchCoursesInUse() {
  const cloud::Query published = database().collection(key("exams")).where(key("status"), Value(key("published")));
  // Exams of the "General" course are stored with an empty folder, as publishedInCourse also
  // assumes.
  const cloud::Query ofNoFolder = published.where(key("folder"), Value(QString()));
  const std::vector<std::pair<QString, int>> counts = co_await fetchCourseCounts(true);
  const int64_t general = co_await ofNoFolder.count();
  QStringList inUse;
  // Counts alone settled it, so no documents are read.
  if (foldersFromCounts(counts, general, inUse)) co_return inUse;
  // Fallback: read only the folder field of every published exam. Folders missing so far are
  // appended after the counted ones, in document order, without duplicates.
  const cloud::Query folders = published.select(QStringList(key("folder")));
  const cloud::QuerySnapshot snap = co_await folders.get();
  const QList<ExamModel> exams = modelsOf<ExamModel>(snap);
  for (const ExamModel& e : exams) {
    const QString folder = e.folder.isEmpty() ? key("General") : e.folder;
    if (!inUse.contains(folder)) inUse << folder;
  }
  co_return inUse;
}

// ---- the dashboard counters ------------------------------------------------------------------

const std::vector<QString>& dashboardCounterNames() {
  // Computed once per process from counterSpecs, in table order.
  static const std::vector<QString> names = [] {
    std::vector<QString> out;
    for (const auto& spec : counterSpecs()) out.push_back(spec.name);
    return out;
  }();
  return names;
}

// Counts terms, not counters: the table as it stands has 11 counters but 14 queries, because
// revenueTotal alone has four.
int dashboardQueriesPerFetch() {
  static const int n = [] {
    int total = 0;
    for (const auto& spec : counterSpecs()) total += static_cast<int>(spec.terms.size());
    return total;
  }();
  return n;
}

// Awaits each term's query in turn and stores each counter under its name. One failing query fails
// the whole fetch, which runDashboardFetch catches.
QCoro::Task<DashboardCounts> fetchDashboardCounts(cloud::Firestore db) {
  const std::vector<CounterSpec> specs = counterSpecs();
  DashboardCounts counts;
  for (const CounterSpec& spec : specs) {
    int64_t value = 0;
    for (const auto& [sign, filters] : spec.terms) {
      cloud::Query query = db.collection(spec.collection);
      for (const auto& [field, equals] : filters) query = query.where(field, equals);
      if (spec.sumOfAmount) {
        const std::optional<double> sum = co_await query.sum(key("amountInr"));
        // Each term's sum is truncated before it is signed and added, so fractions are dropped per
        // term, not once for the total.
        value += sign * truncatedSum(sum);
      } else {
        const int64_t count = co_await query.count();
        value += sign * count;
      }
    }
    counts[spec.name] = value;
  }
  co_return counts;
}

}  // namespace zel::app
