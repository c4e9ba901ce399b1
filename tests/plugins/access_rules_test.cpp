/*
 * Checks AccessRules' read, query and commit decisions against an in-memory copy of the shared
 * school seeds, with no database behind them. The Rules fixture keeps every document in a
 * path-keyed map and hands the rules closures over it. reader looks one path up, lister returns
 * the direct children of a collection, and changesOf turns a list of writes into the
 * before-and-after pairs a commit would make. Tests either loop over case tables, including the
 * shared writeCases, or edit the map, now and settings between calls. Later calls see those edits
 * because the closures read the fixture's members live.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <limits>
#include <map>

#include "database_fixture.h"
#include "platform/plugins/access_rules.h"
#include "platform/plugins/database_changes.h"

using namespace zel;
using namespace zel::plugins;
namespace db = zel::test::db;

namespace {

// gtest builds a fresh fixture for each test, so edits to docs, now or settings in one test never
// reach another.
class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies every seed into the map. Schedules are anchored to the now set when the fixture was
    // built, so a later change to now leaves these stored times where they are.
    for (auto& s : db::seeds(now)) docs[s.path] = s.data;
  }

  // Always sets the path, so a missing document still reaches the rules as one with exists false
  // and empty data rather than as an error. The cases on stu3, stu5 and exams/gone depend on that.
  StoredDocument doc(const QString& path) const {
    StoredDocument d;
    d.path = path;
    auto it = docs.find(path);
    if (it != docs.end()) {
      d.exists = true;
      d.data = it->second;
    }
    return d;
  }
  // An empty uid stands for a signed-out caller and gets no profile. Any other uid gets
  // users/<uid>, which may not exist (stu3, stu5 and stu7 have none). No email is set here; tests
  // that need one set it themselves.
  Caller caller(const QString& uid) const {
    Caller c;
    c.uid = uid;
    if (!uid.isEmpty()) c.profile = doc(QStringLiteral("users/") + uid);
    return c;
  }
  // The closure holds this, not a copy of the map, so documents edited after it is made are the
  // ones the rules read. It must not outlive the fixture.
  DocumentReader reader() const {
    return [this](const QString& p) { return doc(p); };
  }
  // Whole documents: the rules look only at what they ask for.
  CollectionReader lister() const {
    // The second argument is ignored, and results come out in the map's path order.
    return [this](const QString& collection, const QStringList&) {
      std::vector<StoredDocument> out;
      for (const auto& [path, data] : docs) {
        // Keeps only direct children. For collection users, users/stu1 passes, while
        // users/stu1/sessions/s1 fails because the rest after the prefix still holds a slash. The
        // slash added to the prefix keeps a sibling such as usersX/a out.
        if (path.startsWith(collection + QLatin1Char('/')) && !path.mid(collection.size() + 1).contains(QLatin1Char('/')))
          out.push_back(doc(path));
      }
      return out;
    };
  }

  // The changes a commit of these writes would make, as a backend computes them.
  std::vector<DocumentChange> changesOf(const std::vector<WriteSpec>& writes) const {
    // Holds one change per distinct path, in the order each path is first written.
    std::vector<DocumentChange> out;
    for (const auto& w : writes) {
      // A later write to a path already seen folds into its existing change. So a delete followed
      // by a set yields one change whose before is the stored document and whose after is the new
      // one, as the rebuilt-profile cases need.
      auto it = std::find_if(out.begin(), out.end(), [&](const DocumentChange& c) { return c.path == w.path; });
      if (it == out.end()) {
        DocumentChange c;
        c.path = w.path;
        // A path absent from the map keeps a default before. after starts as a copy of before so
        // that each write applies on top of the previous ones.
        if (docs.count(w.path)) c.before = docs.at(w.path);
        c.after = c.before;
        out.push_back(c);
        // push_back may reallocate, so the iterator is taken afresh from the new last element
        // instead of kept from the search.
        it = out.end() - 1;
      }
      // Each write is applied to the running after with the fixture's current now, and the
      // change's serverTimeFields is handed to applyWrite along with it.
      it->after = applyWrite(it->after, w, now, it->serverTimeFields);
    }
    return out;
  }

  // Judged with the fixture's state at the time of the call, which lets a test change documents
  // between reads.
  RuleDecision read(const QString& uid, const QString& path) const {
    return AccessRules::canRead(caller(uid), doc(path), reader());
  }
  // Uses the current now and settings, so assigning either before the call moves the commit time
  // or the grace. The writes are judged but never stored, so the map is unchanged afterwards.
  RuleDecision commit(const QString& uid, const std::vector<WriteSpec>& writes) const {
    return AccessRules::canCommit(caller(uid), changesOf(writes), reader(), now, lister(), settings);
  }

  // Read once from the wall clock at construction, so seeds and commit time agree until a test
  // assigns a new value.
  Timestamp now = Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch());
  // Default values unless a test overrides a field, as the deadline test does with
  // submissionGrace.
  RuleSettings settings;
  // Keyed by full slash-separated path, so subcollection documents sit alongside their parents.
  std::map<QString, Value::Map> docs;
};

// Sets only the collection and filters; ordering, limit and cursor stay at their defaults.
QuerySpec query(const QString& collection, std::vector<QueryFilter> filters = {}) {
  QuerySpec q;
  q.collection = collection;
  q.filters = std::move(filters);
  return q;
}

}  // namespace

// Each shared case is judged from the unchanged seeds, since commit never stores its writes. The
// trace names the failing case, and the refusal's reason is printed on a mismatch.
TEST_F(Rules, WritesStudentsMakeAreAllowedAndEveryOtherIsRefused) {
  for (const auto& c : db::writeCases()) {
    SCOPED_TRACE(c.name);
    const RuleDecision d = commit(c.uid, c.writes);
    EXPECT_EQ(d.allowed, c.allowed) << "reason: " << d.reason.toStdString();
  }
}

TEST_F(Rules, DocumentReads) {
  struct Case {
    const char* uid;
    const char* path;
    bool allowed;
  };
  // An empty uid is the signed-out caller.
  const Case cases[] = {
      {"", "settings/app", false},
      {"", "exams/pub", false},
      {"", "users/stu1", false},
      {"admin1", "users/stu1", true},
      {"admin1", "exams/draft", true},
      {"admin1", "exams/held/keys/q1", true},
      {"admin1", "settings/secret", true},
      {"stu1", "users/stu1", true},
      {"stu1", "users/stu4", false},
      {"stu1", "users/stu1/sessions/s1", true},
      {"stu1", "users/stu2/sessions/s1", false},
      {"stu1", "exams/pub", true},
      {"stu1", "exams/draft", false},
      {"stu1", "exams/taken", true},   // unpublished, but stu1 sat it
      {"stu4", "exams/taken", false},  // unpublished and never sat
      {"stu1", "exams/gone", false},   // no exam, no attempt
      {"stu1", "exams/pub/questions/q1", true},
      {"stu1", "exams/draft/questions/q1", false},
      {"stu1", "exams/pub/keys/q1", false},    // attempt still in progress
      {"stu1", "exams/held/keys/q1", false},   // submitted, results held back
      {"stu1", "exams/taken/keys/q1", true},   // submitted, immediate results
      {"stu4", "exams/pub/keys/q1", false},    // no attempt at all
      {"stu1", "attempts/pub_stu1", true},
      {"stu1", "attempts/pub_stu2", false},
      {"stu1", "attempts/open_stu1", true},   // own id, not started yet
      {"stu1", "attempts/open_stu4", false},  // someone else's id
      {"stu1", "orders/paid_stu1", true},
      {"stu1", "orders/paid_stu4", false},
      {"stu1", "settings/app", true},
      {"stu1", "settings/appMeta", true},
      {"stu1", "settings/secret", false},
      {"stu2", "blocked/stu2", true},
      {"stu1", "blocked/stu2", false},
      {"stu1", "counters/usersRollNo", true},
      {"stu1", "rollNumbers/SID00001", true},   // their own claim
      {"stu4", "rollNumbers/SID00001", false},  // someone else's
      {"stu4", "rollNumbers/SID00099", false},  // nobody's
      {"stu7", "rollNumberHolders/stu7", true},   // their own holder record
      {"stu4", "rollNumberHolders/stu4", true},   // their own id, not made yet
      {"stu4", "rollNumberHolders/stu7", false},  // someone else's
      {"stu1", "misc/x", false},
      // The secret the answer keys are hashed with: administrators only, even for an exam
      // whose keys the student may already read.
      {"admin1", "examSecrets/taken", true},
      {"stu1", "examSecrets/taken", false},
      {"stu1", "examSecrets/pub", false},
      {"stu4", "examSecrets/open", false},
      {"stu1", "examSecrets/gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " reads " + c.path);
    EXPECT_EQ(read(QString::fromLatin1(c.uid), QString::fromLatin1(c.path)).allowed, c.allowed);
  }
}

TEST_F(Rules, QueriesAreJudgedByWhatTheirFiltersGuarantee) {
  struct Case {
    const char* uid;
    QuerySpec q;
    bool allowed;
  };
  // Combines a status filter with newest-first order and a limit of 200. stu1 may run it, the
  // signed-out caller may not, and the cursor cases build on it.
  QuerySpec newestPublished = query("exams", {{"status", "published"}});
  newestPublished.orderBy = "createdAt";
  newestPublished.descending = true;
  newestPublished.limit = 200;
  // Takes the query by value and adds an order field and a start-after cursor. The cases expect
  // the cursor document itself to be judged: a cursor at another student's attempt, at a missing
  // attempt or at a path-like id is refused, even under a studentId filter that passes without it.
  auto after = [](QuerySpec q, const char* field, const char* cursor) {
    q.orderBy = QString::fromLatin1(field);
    q.startAfterId = QString::fromLatin1(cursor);
    return q;
  };
  const Case cases[] = {
      {"stu1", after(query("attempts", {{"studentId", "stu1"}}), "startedAt", "pub_stu1"), true},
      {"stu1", after(query("attempts", {{"studentId", "stu1"}}), "answers", "pub_stu2"), false},
      {"stu1", after(query("attempts", {{"studentId", "stu1"}}), "answers", "open_stu9"), false},
      {"stu1", after(query("attempts", {{"studentId", "stu1"}}), "answers", "x/y"), false},
      {"stu1", after(newestPublished, "createdAt", "draft"), false},
      {"stu1", after(newestPublished, "createdAt", "taken"), true},  // unpublished, but stu1 sat it
      {"admin1", after(query("attempts"), "answers", "pub_stu2"), true},
      {"stu1", query("attempts", {{"studentId", "stu1"}}), true},
      {"stu1", query("attempts"), false},
      {"stu1", query("attempts", {{"studentId", "stu2"}}), false},
      {"stu1", query("attempts", {{"examId", "pub"}}), false},
      {"stu1", query("attempts", {{"examId", "pub"}, {"studentId", "stu1"}}), true},
      {"stu1", query("orders", {{"studentId", "stu1"}}), true},
      {"stu1", query("orders", {{"status", "pending"}}), false},
      {"stu1", newestPublished, true},
      {"stu1", query("exams"), false},
      {"stu1", query("exams", {{"status", "draft"}}), false},
      {"stu1", query("users"), false},
      {"stu1", query("users", {{"role", "student"}}), false},
      {"stu1", query("users/stu1/sessions"), true},
      {"stu1", query("users/stu4/sessions"), false},
      {"stu1", query("exams/pub/questions"), true},
      {"stu1", query("exams/draft/questions"), false},
      {"stu1", query("exams/taken/keys"), true},
      {"stu1", query("exams/held/keys"), false},
      {"stu1", query("settings"), false},
      {"stu1", query("examSecrets"), false},
      {"admin1", query("examSecrets"), true},
      {"admin1", query("users"), true},
      {"admin1", query("attempts"), true},
      {"", newestPublished, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " queries " + c.q.collection.toStdString());
    // canQuery is given only the caller, the query and the reader; it gets no lister, commit time
    // or settings.
    EXPECT_EQ(AccessRules::canQuery(caller(QString::fromLatin1(c.uid)), c.q, reader()).allowed, c.allowed);
  }
}

// Edits the map between reads to move one attempt through its states. Each read sees the edit
// because reader reads the fixture live.
TEST_F(Rules, AnswerKeysOpenOnlyAfterSubmissionAndRelease) {
  // stu4 walks through the life of one attempt at the exam that holds its results back.
  const QString keys = QStringLiteral("exams/held/keys/q1");
  EXPECT_FALSE(read("stu4", keys).allowed) << "no attempt";
  // The attempt id joins the exam id and the uid with an underscore, so held_stu4 is stu4's
  // attempt at held.
  docs["attempts/held_stu4"] = {{"examId", "held"}, {"studentId", "stu4"}, {"status", "in_progress"}};
  EXPECT_FALSE(read("stu4", keys).allowed) << "in progress";
  docs["attempts/held_stu4"]["status"] = Value("submitted");
  EXPECT_FALSE(read("stu4", keys).allowed) << "submitted, results held";
  docs["exams/held"]["resultsPublished"] = Value(true);
  EXPECT_TRUE(read("stu4", keys).allowed) << "results published";
  // An attempt document that claims the id but names another student opens nothing.
  docs["attempts/held_stu3"] = {{"examId", "held"}, {"studentId", "stu4"}, {"status", "submitted"}};
  EXPECT_FALSE(read("stu3", keys).allowed);
}

TEST_F(Rules, TheWindowIsJudgedByTheCommitTime) {
  // The same start is refused a day early and allowed once the commit time is inside.
  docs["exams/later"] = {{"status", "published"}, {"scheduleStart", Value(db::daysFrom(now, 1))}};
  // Copies open's questions so that newAttempt's default paper, q2 before q1 with open's options,
  // matches this exam too.
  docs["exams/later/questions/q1"] = docs["exams/open/questions/q1"];
  docs["exams/later/questions/q2"] = docs["exams/open/questions/q2"];
  // Built once. start adds the attempt and an attemptCount of 1, which fits an exam with no count
  // stored yet.
  const std::vector<WriteSpec> start = db::start("later", "stu4", db::newAttempt("later", "stu4"));
  EXPECT_FALSE(commit("stu4", start).allowed);
  // Moves the commit time two days on, past the start; the stored scheduleStart stays as it was.
  now = db::daysFrom(now, 2);
  EXPECT_TRUE(commit("stu4", start).allowed);
}

TEST_F(Rules, AProfileCarriesItsOwnAccountsEmail) {
  struct Case {
    const char* name;
    std::vector<WriteSpec> writes;
    bool allowed;
  };
  // No email here; each case either adds one through with or leaves it out.
  const Value::Map student{{"name", "New"}, {"role", "student"}, {"isActive", true}};
  const Case cases[] = {
      {"register with the account's e-mail", {db::set("users/stu3", db::with(student, "email", "stu3@school.in"))}, true},
      {"register with a classmate's e-mail", {db::set("users/stu3", db::with(student, "email", "stu1@school.in"))}, false},
      {"register without an e-mail", {db::set("users/stu3", student)}, true},
      {"repair with the account's e-mail", {db::merge("users/stu1", {{"email", "stu1@school.in"}})}, true},
      {"repair with a classmate's e-mail", {db::merge("users/stu1", {{"email", "stu4@school.in"}})}, false},
      {"the e-mail in other letters", {db::merge("users/stu1", {{"email", "STU1@school.in"}})}, false},
      {"the e-mail as a list", {db::merge("users/stu1", {{"email", Value::List{"stu1@school.in"}}})}, false},
      {"other fields of a profile whose e-mail is already wrong", {db::merge("users/stu6", {{"name", "Dev K"}})}, true},
  };
  // Set before the loop so every case sees it. Only the last case writes to stu6, and that case
  // changes only the name.
  docs["users/stu6"]["email"] = Value("someone@else.in");  // written before the rule
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller is whoever the first write's path names in its second segment, so users/stu3
    // gives stu3.
    const QString uid = c.writes.front().path.section(QLatin1Char('/'), 1, 1);
    Caller who = caller(uid);
    who.email = uid + QStringLiteral("@school.in");
    const RuleDecision d = AccessRules::canCommit(who, changesOf(c.writes), reader(), now, lister(), settings);
    EXPECT_EQ(d.allowed, c.allowed) << d.reason.toStdString();
  }
  // An account without an e-mail keeps its profile's empty.
  Caller noMail = caller(QStringLiteral("stu3"));
  noMail.email = QString();
  EXPECT_TRUE(AccessRules::canCommit(noMail, changesOf({db::set("users/stu3", db::with(student, "email", ""))}), reader(),
                                     now, lister(), settings));
  EXPECT_FALSE(AccessRules::canCommit(noMail, changesOf({db::set("users/stu3", db::with(student, "email", "stu1@school.in"))}),
                                      reader(), now, lister(), settings));
}

TEST_F(Rules, AnAccountsSessionRecordsAreBounded) {
  // Stamped with the server time, as the session cases expect; the stored records below carry a
  // concrete now instead.
  const Value::Map record{{"device", "Windows 11"}, {"ip", ""}, {"at", db::serverTime()}};
  // Adds r2 up to r(kMaxSessionRecords - 1), which with the seeded s1 makes kMaxSessionRecords - 1
  // records. With a bound of 10 that is r2..r9 plus s1, nine records.
  for (int64_t i = 2; i <= AccessRules::kMaxSessionRecords - 1; ++i)
    docs[QStringLiteral("users/stu1/sessions/r%1").arg(i)] = {{"device", "Windows 11"}, {"at", Value(now)}};
  // s1 and the records above: one short of the bound.
  EXPECT_TRUE(commit("stu1", {db::set("users/stu1/sessions/last", record)}).allowed);
  // Two new records in one commit would make the bound plus one, so the count has to include every
  // record the commit creates, not only the stored ones.
  EXPECT_FALSE(commit("stu1", {db::set("users/stu1/sessions/last", record), db::set("users/stu1/sessions/more", record)})
                   .allowed)
      << "two in one commit pass the bound";
  // Storing last brings the count to the bound, so any further record is refused.
  docs["users/stu1/sessions/last"] = {{"device", "Windows 11"}, {"at", Value(now)}};
  EXPECT_FALSE(commit("stu1", {db::set("users/stu1/sessions/more", record)}).allowed);
  // Another account's records are its own count.
  EXPECT_TRUE(commit("stu4", {db::set("users/stu4/sessions/first", record)}).allowed);
}

TEST_F(Rules, StoredCountersAndTimesAtTheEndOfTheirRangeRefuseTheirRise) {
  constexpr int64_t top = std::numeric_limits<int64_t>::max();
  constexpr int64_t bottom = std::numeric_limits<int64_t>::min();
  // The roll-number counter: raising the top would wrap around to the bottom.
  docs["counters/usersRollNo"] = {{"next", Value(top)}};
  const QString issued = AccessRules::rollNumberText(top);
  EXPECT_FALSE(commit("stu3", {db::update("counters/usersRollNo", {{"next", Value(bottom)}}),
                               db::set("rollNumbers/" + issued, {{"uid", "stu3"}}),
                               db::set("rollNumberHolders/stu3", {{"rollNo", issued}})})
                   .allowed);
  // An exam's attempt count.
  docs["exams/open"]["attemptCount"] = Value(top);
  EXPECT_FALSE(commit("stu4", {db::set("attempts/open_stu4", db::newAttempt("open", "stu4")),
                               db::update("exams/open", {{"attemptCount", Value(bottom)}, {"updatedAt", db::serverTime()}})})
                   .allowed);
  // An attempt started at the far end of time: its deadline cannot be worked out, so its
  // answers do not change (a wrapped deadline would lie in the past or the future at random).
  docs["attempts/pub_stu1"]["startedAt"] = Value(Timestamp{top - 10, 0});
  EXPECT_FALSE(commit("stu1", {db::update("attempts/pub_stu1", {{"answers", Value::Map{{"q1", Value::List{"a"}}}}})}).allowed);
  // With a normal start time the same write passes, so the refusal above comes from the start time
  // alone.
  docs["attempts/pub_stu1"]["startedAt"] = Value(now);
  EXPECT_TRUE(commit("stu1", {db::update("attempts/pub_stu1", {{"answers", Value::Map{{"q1", Value::List{"a"}}}}})}).allowed);
}

TEST_F(Rules, AnswersChangeUpToTheDeadlinePlusGraceAndNotAfter) {
  // One attempt at a 30-minute exam; the grace is the server's own, not the default.
  settings.submissionGrace = std::chrono::seconds(90);
  // Half a second past a whole second, so the deadline must carry nanoseconds correctly.
  const Timestamp started{1'800'000'000, 500'000'000};
  // Thirty minutes long, with no window end until a case adds one.
  docs["exams/timed"] = {{"title", "Timed"}, {"status", "published"}, {"durationMin", 30}};
  docs["attempts/timed_stu1"] = {{"examId", "timed"},  {"studentId", "stu1"},     {"status", "in_progress"},
                                 {"startedAt", started}, {"answers", Value::Map{}}, {"markedForReview", Value::List{}}};
  const std::vector<WriteSpec> sync = {db::update("attempts/timed_stu1", {{"answers", Value::Map{{"q1", Value::List{"a"}}}},
                                                                       {"markedForReview", Value::List{}},
                                                                       {"lastSeenAt", db::serverTime()}})};
  // Adds seconds and nanoseconds and brings nanos back into 0..999'999'999. Example: {10,
  // 900'000'000} plus 200'000'000 ns gives n 1'100'000'000 and s 11, then n 100'000'000. Example:
  // {10, 0} minus 1'000 ns gives n -1'000 with no carry from the division, and the negative branch
  // turns it into {9, 999'999'000}.
  auto plus = [](Timestamp t, int64_t seconds, int64_t nanos) {
    int64_t n = t.nanos + nanos;
    int64_t s = t.seconds + seconds + n / 1'000'000'000;
    n %= 1'000'000'000;
    if (n < 0) n += 1'000'000'000, --s;
    return Timestamp{s, int32_t(n)};
  };
  // Start plus 30 minutes plus the 90-second grace: {1'800'001'890, 500'000'000}.
  const Timestamp byDuration = plus(started, 30 * 60 + 90, 0);
  // The window's end, when it comes before the duration runs out, is the deadline instead.
  const Timestamp windowEnd = plus(started, 10 * 60, 250'000);
  struct Case {
    const char* name;
    bool windowed;
    int64_t offsetNanos;  // from the deadline plus grace
    bool allowed;
  };
  const Case cases[] = {
      {"a second before", false, -1'000'000'000, true},
      {"a microsecond before", false, -1'000, true},
      {"at the very instant", false, 0, true},
      {"a microsecond after", false, 1'000, false},
      {"a second after", false, 1'000'000'000, false},
      {"window: a microsecond before", true, -1'000, true},
      {"window: at the very instant", true, 0, true},
      {"window: a microsecond after", true, 1'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The map keeps edits between iterations, so each case sets or removes scheduleEnd itself
    // rather than inheriting the previous case's.
    if (c.windowed) {
      docs["exams/timed"]["scheduleEnd"] = Value(windowEnd);
    } else {
      docs["exams/timed"].erase(QStringLiteral("scheduleEnd"));
    }
    // The commit time is the deadline plus grace, shifted by the offset. For "window: a
    // microsecond after" that is windowEnd plus 90 s plus 1'000 ns, {1'800'000'690, 500'251'000}.
    // The cases expect the instant itself to be allowed and one microsecond later to be refused.
    now = plus(c.windowed ? plus(windowEnd, 90, 0) : byDuration, 0, c.offsetNanos);
    const RuleDecision d = commit("stu1", sync);
    EXPECT_EQ(d.allowed, c.allowed) << "reason: " << d.reason.toStdString();
  }
}
