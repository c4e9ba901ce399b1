#include "platform/plugins/access_rules.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <set>

namespace zel::plugins {

namespace {

using OptMap = std::optional<Value::Map>;

const Value& nullValue() {
  static const Value v;
  return v;
}

const Value& fieldOf(const OptMap& m, const QString& key) {
  if (!m) return nullValue();
  auto it = m->find(key);
  return it == m->end() ? nullValue() : it->second;
}

bool hasKey(const OptMap& m, const QString& key) { return m && m->count(key) > 0; }

bool isText(const Value& v, const char* text) { return v.isString() && v.toString() == QLatin1String(text); }
bool isText(const Value& v, const QString& text) { return v.isString() && v.toString() == text; }

QString str(const char* s) { return QString::fromLatin1(s); }

// Top-level keys whose presence or value differs between the two states.
std::set<QString> changedKeys(const OptMap& before, const OptMap& after) {
  std::set<QString> out;
  static const Value::Map empty;
  const Value::Map& b = before ? *before : empty;
  const Value::Map& a = after ? *after : empty;
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    if (it == a.end() || !(it->second == v) || it->second.type() != v.type()) out.insert(k);
  }
  for (const auto& [k, v] : a) {
    if (!b.count(k)) out.insert(k);
  }
  return out;
}

bool onlyChanges(const std::set<QString>& changed, std::initializer_list<const char*> allowed, QString* offending) {
  for (const auto& k : changed) {
    bool ok = false;
    for (const char* a : allowed) {
      if (k == QLatin1String(a)) {
        ok = true;
        break;
      }
    }
    if (!ok) {
      *offending = k;
      return false;
    }
  }
  return true;
}

// A stored schedule bound as an instant: a timestamp, or ISO-8601 text as older documents
// may hold. nullopt: no bound.
std::optional<Timestamp> instantOf(const Value& v) {
  if (v.isTimestamp()) return v.toTimestamp();
  if (v.isString()) {
    QDateTime dt = QDateTime::fromString(v.toString().trimmed(), Qt::ISODateWithMs);
    if (!dt.isValid()) dt = QDateTime::fromString(v.toString().trimmed(), Qt::ISODate);
    if (dt.isValid()) return Timestamp::fromMillis(dt.toMSecsSinceEpoch());
  }
  return std::nullopt;
}

bool isServerTime(const DocumentChange& ch, const char* key) {
  return ch.after && ch.after->count(QString::fromLatin1(key)) && ch.serverTimeFields.count(QString::fromLatin1(key));
}

// An integer kept as the app reads it: absent counts as 0; any other kind is no count at all.
std::optional<int64_t> countOf(const OptMap& m, const QString& key) {
  const Value& v = fieldOf(m, key);
  if (!hasKey(m, key) || v.isNull()) return 0;
  if (v.isInt()) return v.toInt();
  return std::nullopt;
}

QString examAttemptId(const QString& examId, const QString& uid) { return examId + QLatin1Char('_') + uid; }

// A whole number as the app reads one (a decimal cut to its integer part), or nullopt.
std::optional<int64_t> wholeNumberOf(const Value& v) {
  if (v.isInt()) return v.toInt();
  if (v.isDouble() && std::isfinite(v.toDouble()) && std::fabs(v.toDouble()) < 9e15)
    return static_cast<int64_t>(std::trunc(v.toDouble()));
  return std::nullopt;
}

// A text as stored: absent or null reads as the empty text; any other kind is no text.
std::optional<QString> textOf(const Value& v) {
  if (v.isNull()) return QString();
  if (v.isString()) return v.toString();
  return std::nullopt;
}

// A stored time moved on by some seconds; nullopt when the sum leaves the 64-bit range (a
// stored value can be anything an administrator's tool wrote).
std::optional<Timestamp> plusSeconds(Timestamp t, int64_t seconds) {
  int64_t sum = 0;
  if (__builtin_add_overflow(t.seconds, seconds, &sum)) return std::nullopt;
  return Timestamp{sum, t.nanos};
}

// A stored count raised by one; nullopt at the top of the range, where it cannot rise.
std::optional<int64_t> plusOne(int64_t n) {
  int64_t sum = 0;
  if (__builtin_add_overflow(n, int64_t(1), &sum)) return std::nullopt;
  return sum;
}

// ---- reads -------------------------------------------------------------------------------

// The caller's own attempt at an exam, when it exists and really is theirs.
OptMap ownAttempt(const Caller& c, const QString& examId, const DocumentReader& read) {
  StoredDocument a = read(str("attempts/") + examAttemptId(examId, c.uid));
  if (!a.exists || !isText(a.field(str("studentId")), c.uid)) return std::nullopt;
  return a.data;
}

RuleDecision examReadable(const Caller& c, const QString& examId, const StoredDocument& exam,
                          const DocumentReader& read) {
  if (exam.exists && isText(exam.field(str("status")), "published")) return RuleDecision::allow();
  // A student keeps access to an exam they have taken, also once it is unpublished or gone
  // (the result screen grades against it).
  if (ownAttempt(c, examId, read)) return RuleDecision::allow();
  return RuleDecision::deny(str("the exam is not published and the caller has no attempt at it"));
}

// Whether the exam keeps its results from students for now. Read as the app reads it: a missing
// or non-text result mode means "immediate"; results are out once "resultsPublished" is true.
bool resultsHeld(const StoredDocument& exam) {
  const Value& mode = exam.field(str("resultMode"));
  const bool immediate = !mode.isString() || mode.toString() == QLatin1String("immediate");
  if (immediate) return false;
  const Value& published = exam.field(str("resultsPublished"));
  return !(published.isBool() && published.toBool());
}

RuleDecision keysReadable(const Caller& c, const QString& examId, const DocumentReader& read) {
  OptMap attempt = ownAttempt(c, examId, read);
  if (!attempt) return RuleDecision::deny(str("answer keys need the caller's own attempt"));
  if (!isText(fieldOf(attempt, str("status")), "submitted"))
    return RuleDecision::deny(str("answer keys are readable only after submission"));
  if (resultsHeld(read(str("exams/") + examId))) return RuleDecision::deny(str("results of this exam are not published yet"));
  return RuleDecision::allow();
}

// A student's query of attempts that filters or orders by a result field would tell the
// result through which documents come back, even with the fields themselves held back.
bool touchesResults(const QuerySpec& q) {
  const QStringList& held = AccessRules::resultFields();
  if (!q.orderBy.isEmpty() && held.contains(q.orderBy)) return true;
  for (const auto& f : q.filters) {
    if (held.contains(f.field)) return true;
  }
  return false;
}

// The caller's own attempt or order (both keyed {examId}_{uid}).
RuleDecision ownStudentDocument(const Caller& c, const StoredDocument& doc) {
  if (doc.exists) {
    if (isText(doc.field(str("studentId")), c.uid)) return RuleDecision::allow();
    return RuleDecision::deny(str("the document belongs to another student"));
  }
  // Nothing to leak in a missing document: reading one's own id (to learn it is not there yet)
  // is what the exam page does before an attempt starts.
  if (doc.id().endsWith(QLatin1Char('_') + c.uid)) return RuleDecision::allow();
  return RuleDecision::deny(str("the id is not the caller's"));
}

bool hasEqualityFilter(const QuerySpec& q, const char* field, const Value& value) {
  for (const auto& f : q.filters) {
    if (f.field == QLatin1String(field) && f.value == value && f.value.type() == value.type()) return true;
  }
  return false;
}

// ---- writes ------------------------------------------------------------------------------

struct WriteContext {
  const Caller& caller;
  const std::vector<DocumentChange>& changes;
  const DocumentReader& read;
  Timestamp now;
  const CollectionReader& list;
  const RuleSettings& settings;
};

RuleDecision deny(const QString& why) { return RuleDecision::deny(why); }

const DocumentChange* changeOf(const WriteContext& w, const QString& path) {
  for (const auto& ch : w.changes) {
    if (ch.path == path) return &ch;
  }
  return nullptr;
}

bool commitCreates(const WriteContext& w, const QString& path) {
  const DocumentChange* ch = changeOf(w, path);
  return ch && !ch->before && ch->after;
}

// A blocked or deactivated student keeps reading their own results but starts, answers and
// buys nothing.
RuleDecision studentMayAct(const WriteContext& w) {
  if (!w.caller.profile.exists) return deny(str("the caller has no profile"));
  const Value& active = w.caller.profile.field(str("isActive"));
  if (active.isBool() && !active.toBool()) return deny(str("the account is inactive"));
  if (w.read(str("blocked/") + w.caller.uid).exists) return deny(str("the account is blocked"));
  return RuleDecision::allow();
}

// The caller's name as their profile holds it: what attempts and orders must carry.
std::optional<QString> profileName(const Caller& c) { return textOf(c.profile.field(str("name"))); }

// ---- roll numbers ----
// A roll number is issued only by the counter: the commit that raises it by one creates the
// claim rollNumbers/{rollNo} = {"uid": caller} of the number it issues (a claim never moves or
// goes). A profile carries only a number claimed for its owner, so nobody picks a number or
// takes another's; a profile deleted and made again carries one of its owner's numbers
// (putting back a profile whose deletion failed) or a new one from the counter.

QString claimPath(const QString& rollNo) {
  return QString::fromLatin1(AccessRules::kRollNumberClaims) + QLatin1Char('/') + rollNo;
}

RuleDecision rollNumberHeld(const WriteContext& w, const Value& rollNo) {
  if (!rollNo.isString() || rollNo.toString().isEmpty()) return deny(str("a roll number is text"));
  if (rollNo.toString().contains(QLatin1Char('/'))) return deny(str("not a roll number"));
  const QString path = claimPath(rollNo.toString());
  // Claimed in this commit (the claim's own rule ties it to the counter) or before it.
  if (const DocumentChange* claim = changeOf(w, path)) {
    if (!claim->before && claim->after && isText(fieldOf(claim->after, str("uid")), w.caller.uid))
      return RuleDecision::allow();
  } else if (StoredDocument held = w.read(path); held.exists && isText(held.field(str("uid")), w.caller.uid)) {
    return RuleDecision::allow();
  }
  return deny(str("a roll number must be issued to the caller by the counter"));
}

// The number the counter document issues in this commit (its "next" before), if it rises.
std::optional<int64_t> issuedByCounter(const DocumentChange& counter) {
  const Value& prev = fieldOf(counter.before, str("next"));
  if (prev.isNull()) return 1;  // a missing counter issues 1 and stores 2
  if (prev.isInt()) return prev.toInt();
  return std::nullopt;
}

QString holderPath(const QString& uid) {
  return QString::fromLatin1(AccessRules::kRollNumberHolders) + QLatin1Char('/') + uid;
}

RuleDecision claimWrite(const WriteContext& w, const QString& rollNo, const DocumentChange& ch) {
  if (ch.before || !ch.after) return deny(str("roll-number claims are only created"));
  if (ch.after->size() != 1 || !isText(fieldOf(ch.after, str("uid")), w.caller.uid))
    return deny(str("a claim holds only the caller's uid"));
  // One number per account: the claim comes with the account's holder record, which is only
  // ever created. A profile that carries a number already (from before holder records) claims
  // no second one either.
  const DocumentChange* holder = changeOf(w, holderPath(w.caller.uid));
  if (!holder || holder->before || !holder->after || !isText(fieldOf(holder->after, str("rollNo")), rollNo))
    return deny(str("a claim comes with the caller's holder record naming it"));
  const Value& held = w.caller.profile.field(str("rollNo"));
  if (held.isString() && !held.toString().isEmpty()) return deny(str("the caller holds a roll number already"));
  const DocumentChange* counter = changeOf(w, str("counters/usersRollNo"));
  if (!counter) return deny(str("a claim comes with the counter's rise"));
  const std::optional<int64_t> issued = issuedByCounter(*counter);
  if (!issued || rollNo != AccessRules::rollNumberText(*issued))
    return deny(str("the claim must be the number the counter issues"));
  return RuleDecision::allow();
}

RuleDecision holderWrite(const WriteContext& w, const QString& uid, const DocumentChange& ch) {
  if (uid != w.caller.uid) return deny(str("another user's roll-number holder record"));
  if (ch.before || !ch.after) return deny(str("holder records are only created"));
  const Value& rollNo = fieldOf(ch.after, str("rollNo"));
  if (ch.after->size() != 1 || !rollNo.isString() || rollNo.toString().isEmpty() ||
      rollNo.toString().contains(QLatin1Char('/')))
    return deny(str("a holder record holds only the roll number"));
  // Its claim's rule ties the number to the counter.
  if (!commitCreates(w, claimPath(rollNo.toString()))) return deny(str("a holder record comes with its claim"));
  return RuleDecision::allow();
}

RuleDecision profileWrite(const WriteContext& w, const QString& uid, const DocumentChange& ch) {
  if (uid != w.caller.uid) return deny(str("another user's profile"));
  const OptMap& b = ch.before;
  const OptMap& a = ch.after;
  if (!a) return RuleDecision::allow();  // own delete
  // Administrators find students by it: it is the account's own, never a classmate's.
  if (w.caller.email && hasKey(a, str("email")) && changedKeys(b, a).count(str("email")) &&
      !isText(fieldOf(a, str("email")), *w.caller.email))
    return deny(str("the profile's e-mail must be the account's"));
  if (!b) {
    const Value& role = fieldOf(a, str("role"));
    if (hasKey(a, str("role")) && !isText(role, "student")) return deny(str("a new profile may only be a student"));
    const Value& active = fieldOf(a, str("isActive"));
    if (!active.isBool()) return deny(str("a new profile must say whether it is active"));
    const bool blocked = w.read(str("blocked/") + uid).exists;
    if (active.toBool() == blocked) {
      return deny(blocked ? str("a blocked account's profile must stay inactive")
                          : str("a new profile must be active"));
    }
    if (!fieldOf(a, str("rollNo")).isNull()) return rollNumberHeld(w, fieldOf(a, str("rollNo")));
    return RuleDecision::allow();
  }
  const auto changed = changedKeys(b, a);
  if (changed.count(str("role"))) return deny(str("role is changed by administrators only"));
  if (changed.count(str("isActive"))) return deny(str("isActive is changed by administrators only"));
  if (changed.count(str("rollNo"))) {
    if (!fieldOf(b, str("rollNo")).isNull()) return deny(str("a roll number once issued stays"));
    return rollNumberHeld(w, fieldOf(a, str("rollNo")));
  }
  return RuleDecision::allow();
}

// A login-session record is what the app writes at a sign-in: a few short texts and the
// server time. Their number is bounded per account, so that records cannot fill the store.
RuleDecision sessionWrite(const WriteContext& w, const QString& uid, const DocumentChange& ch) {
  if (uid != w.caller.uid) return deny(str("another user's sessions"));
  if (ch.before || !ch.after) return deny(str("session records are only added"));
  QString offending;
  if (!onlyChanges(changedKeys(std::nullopt, ch.after), {"device", "ip", "city", "region", "country", "appVersion", "at"},
                   &offending))
    return deny(str("a session record cannot carry ") + offending);
  for (const auto& [key, value] : *ch.after) {
    if (key == QLatin1String("at")) continue;
    if (!value.isString() || value.toString().size() > AccessRules::kMaxSessionTextLength)
      return deny(str("a session record's ") + key + str(" is a short text"));
  }
  if (!isServerTime(ch, "at")) return deny(str("a session record's time is the server time"));
  if (!w.list) return deny(str("the account's session records cannot be counted here"));
  int64_t records = int64_t(w.list(str("users/") + uid + str("/sessions"), QStringList{str("at")}).size());
  // Records of this commit are not in the listing (it shows the store before the commit).
  for (const auto& other : w.changes) {
    if (other.path.startsWith(str("users/") + uid + str("/sessions/")) && !other.before && other.after) ++records;
  }
  if (records > AccessRules::kMaxSessionRecords) return deny(str("the account holds as many session records as it may"));
  return RuleDecision::allow();
}

RuleDecision counterWrite(const WriteContext& w, const QString& id, const DocumentChange& ch) {
  if (id != QLatin1String("usersRollNo")) return deny(str("unknown counter"));
  if (!ch.after) return deny(str("the roll-number counter is never deleted"));
  QString offending;
  if (!onlyChanges(changedKeys(ch.before, ch.after), {"next"}, &offending))
    return deny(str("only \"next\" of the counter may change, not ") + offending);
  const Value& next = fieldOf(ch.after, str("next"));
  if (!next.isInt()) return deny(str("the counter must stay an integer"));
  // Absent: number 1 is handed out and 2 is stored.
  const std::optional<int64_t> issued = issuedByCounter(ch);
  if (!issued || *issued < 1 || plusOne(*issued) != next.toInt()) return deny(str("the counter only rises by 1"));
  // A number nobody holds would be a gap at best, and a number to pick at worst.
  if (!commitCreates(w, claimPath(AccessRules::rollNumberText(*issued))))
    return deny(str("the counter rises only with the claim of the number it issues"));
  return RuleDecision::allow();
}

RuleDecision examWrite(const WriteContext& w, const QString& examId, const DocumentChange& ch) {
  if (!ch.before || !ch.after) return deny(str("students cannot create or delete exams"));
  QString offending;
  const auto changed = changedKeys(ch.before, ch.after);
  if (!onlyChanges(changed, {"attemptCount", "updatedAt"}, &offending))
    return deny(str("students cannot change ") + offending);
  std::optional<int64_t> before = countOf(ch.before, str("attemptCount"));
  const Value& after = fieldOf(ch.after, str("attemptCount"));
  if (!before || !after.isInt() || plusOne(*before) != after.toInt())
    return deny(str("the attempt count only rises by 1"));
  if (!isServerTime(ch, "updatedAt"))
    return deny(str("updatedAt must be the server time"));
  if (!commitCreates(w, str("attempts/") + examAttemptId(examId, w.caller.uid)))
    return deny(str("the attempt count rises only with the caller's new attempt"));
  return RuleDecision::allow();
}

// The paper of a new attempt: "questionOrder" lists each of the exam's questions exactly once
// (grading and the player go by it), "optionOrders" names only real options of real questions,
// each at most once. One listing of the questions' options, whatever their number; the checks
// sort and search instead of building sets, since a paper may have a few hundred questions.
RuleDecision paperIsTheExams(const WriteContext& w, const QString& examId, const OptMap& a) {
  if (!w.list) return deny(str("the exam's questions cannot be listed here"));
  const std::vector<StoredDocument> questions =
      w.list(str("exams/") + examId + str("/questions"), QStringList{str("options")});
  if (questions.empty()) return deny(str("the exam has no questions"));
  struct Question {
    QString id;
    std::vector<QString> options;
  };
  std::vector<Question> paper;
  paper.reserve(questions.size());
  for (const auto& q : questions) {
    Question entry{q.id(), {}};
    const Value& options = q.field(str("options"));
    if (options.isList()) {
      for (const auto& o : options.toList()) {
        if (!o.isMap()) continue;
        auto it = o.toMap().find(str("id"));
        if (it != o.toMap().end() && it->second.isString()) entry.options.push_back(it->second.toString());
      }
    }
    paper.push_back(std::move(entry));
  }
  auto byId = [](const Question& q, const QString& id) { return q.id < id; };
  std::sort(paper.begin(), paper.end(), [](const Question& x, const Question& y) { return x.id < y.id; });

  const Value& order = fieldOf(a, str("questionOrder"));
  if (!order.isList() || order.toList().size() != paper.size())
    return deny(str("questionOrder must list every question of the exam once"));
  std::vector<QString> listed;
  listed.reserve(paper.size());
  for (const auto& id : order.toList()) {
    if (!id.isString()) return deny(str("questionOrder must list every question of the exam once"));
    listed.push_back(id.toString());
  }
  std::sort(listed.begin(), listed.end());
  // As many ids as questions, sorted alike: equal exactly when each question is there once.
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i] != paper[i].id) return deny(str("questionOrder must list every question of the exam once"));
  }

  const Value& optionOrders = fieldOf(a, str("optionOrders"));
  if (!optionOrders.isMap()) return deny(str("optionOrders must be a map"));
  for (const auto& [questionId, ids] : optionOrders.toMap()) {
    auto q = std::lower_bound(paper.begin(), paper.end(), questionId, byId);
    if (q == paper.end() || q->id != questionId || !ids.isList())
      return deny(str("optionOrders names a question the exam lacks"));
    const Value::List& named = ids.toList();
    for (size_t i = 0; i < named.size(); ++i) {
      const Value& id = named[i];
      const bool real = id.isString() && std::find(q->options.begin(), q->options.end(), id.toString()) != q->options.end();
      const bool repeated = std::find(named.begin(), named.begin() + std::ptrdiff_t(i), id) != named.begin() + std::ptrdiff_t(i);
      if (!real || repeated) return deny(str("optionOrders must name real options of ") + questionId + str(", each once"));
    }
  }
  return RuleDecision::allow();
}

bool isEmptyMap(const Value& v) { return v.isMap() && v.toMap().empty(); }
bool isEmptyList(const Value& v) { return v.isList() && v.toList().empty(); }

RuleDecision attemptCreate(const WriteContext& w, const QString& id, const DocumentChange& ch) {
  const OptMap& a = ch.after;
  if (RuleDecision d = studentMayAct(w); !d) return d;
  QString offending;
  // Exactly what the app's start writes: a grade, a submission time or an "admin" mark cannot
  // come with it, nor anything a later reader might take for one.
  if (!onlyChanges(changedKeys(std::nullopt, a),
                   {"examId", "studentId", "studentName", "rollNo", "status", "startedAt", "questionOrder",
                    "optionOrders", "answers", "markedForReview", "violationCount", "violations", "autoSubmitted"},
                   &offending))
    return deny(str("a new attempt cannot carry ") + offending);
  const Value& examId = fieldOf(a, str("examId"));
  if (!examId.isString() || examId.toString().isEmpty()) return deny(str("an attempt names its exam"));
  if (id != examAttemptId(examId.toString(), w.caller.uid)) return deny(str("the attempt id must be {examId}_{uid}"));
  if (!isText(fieldOf(a, str("studentId")), w.caller.uid))
    return deny(str("studentId must be the caller"));
  if (!isText(fieldOf(a, str("status")), "in_progress")) return deny(str("a new attempt is in progress"));
  if (!isServerTime(ch, "startedAt")) return deny(str("startedAt must be the server time"));
  if (!isEmptyMap(fieldOf(a, str("answers"))) || !isEmptyList(fieldOf(a, str("markedForReview"))))
    return deny(str("a new attempt starts without answers"));
  const Value& violationCount = fieldOf(a, str("violationCount"));
  if (!(violationCount.isInt() && violationCount.toInt() == 0) || !isEmptyList(fieldOf(a, str("violations"))))
    return deny(str("a new attempt starts without violations"));
  const Value& autoSubmitted = fieldOf(a, str("autoSubmitted"));
  if (!autoSubmitted.isBool() || autoSubmitted.toBool()) return deny(str("a new attempt is not submitted"));

  // Name and roll number are the profile's: they reach the results and their export.
  const std::optional<QString> name = profileName(w.caller);
  if (!name || !isText(fieldOf(a, str("studentName")), *name))
    return deny(str("studentName must be the profile's name"));
  const Value& profileRoll = w.caller.profile.field(str("rollNo"));
  const bool hasRoll = profileRoll.isString() && !profileRoll.toString().isEmpty();
  if (hasRoll ? !(fieldOf(a, str("rollNo")) == profileRoll) : hasKey(a, str("rollNo")))
    return deny(str("rollNo must be the profile's roll number"));

  const QString exam = str("exams/") + examId.toString();
  StoredDocument examDoc = w.read(exam);
  if (!examDoc.exists || !isText(examDoc.field(str("status")), "published")) return deny(str("the exam is not published"));
  if (auto start = instantOf(examDoc.field(str("scheduleStart"))); start && w.now < *start)
    return deny(str("the exam's window has not opened"));
  if (auto end = instantOf(examDoc.field(str("scheduleEnd"))); end && w.now > *end)
    return deny(str("the exam's window has closed"));
  const std::optional<int64_t> price = wholeNumberOf(examDoc.field(str("priceInr")));
  if (price && *price != 0) {
    StoredDocument order = w.read(str("orders/") + id);
    if (!order.exists || !isText(order.field(str("status")), "verified"))
      return deny(str("a priced exam needs a verified order"));
  }
  // The count's rise itself is judged by the exam's rule.
  const DocumentChange* counted = changeOf(w, exam);
  if (!counted || !counted->after) return deny(str("a new attempt is counted on its exam in the same commit"));
  return paperIsTheExams(w, examId.toString(), a);
}

bool isPrefixOf(const Value::List& prefix, const Value::List& list) {
  if (prefix.size() > list.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!(prefix[i] == list[i])) return false;
  }
  return true;
}

// When the attempt's answers stop changing: its start plus the exam's duration, or the exam's
// window end when that comes first, plus the grace period. `at` empty: no bound known (an
// attempt without a start time, which only an administrator can make). outOfRange: a stored
// time so far out that the sum leaves the range; the write is refused rather than judged on a
// wrapped-around time.
struct AnswersClose {
  bool outOfRange = false;
  std::optional<Timestamp> at;
};

AnswersClose answersCloseAt(const WriteContext& w, const OptMap& attempt) {
  const StoredDocument exam = w.read(str("exams/") + fieldOf(attempt, str("examId")).toString());
  std::optional<Timestamp> deadline;
  const Value& started = fieldOf(attempt, str("startedAt"));
  if (started.isTimestamp()) {
    // Read as the app reads it: a missing or unreadable duration is 60 minutes.
    const int64_t minutes = wholeNumberOf(exam.field(str("durationMin"))).value_or(60);
    deadline = plusSeconds(started.toTimestamp(), std::clamp<int64_t>(minutes, 0, 10'000'000) * 60);
    if (!deadline) return {true, std::nullopt};
  }
  if (auto end = instantOf(exam.field(str("scheduleEnd"))); end && (!deadline || *end < *deadline)) deadline = end;
  if (!deadline) return {};
  const std::optional<Timestamp> closes = plusSeconds(*deadline, w.settings.submissionGrace.count());
  if (!closes) return {true, std::nullopt};
  return {false, closes};
}

// Violation words the player records.
bool isViolationType(const Value& v) { return isText(v, "LEFT_APP"); }

RuleDecision newViolationsAreStamped(const WriteContext& w, const Value::List& before, const Value::List& after) {
  for (size_t i = before.size(); i < after.size(); ++i) {
    const Value& e = after[i];
    if (!e.isMap() || e.toMap().size() != 2) return deny(str("a violation entry is {type, at}"));
    const Value::Map& m = e.toMap();
    auto type = m.find(str("type"));
    auto at = m.find(str("at"));
    if (type == m.end() || !isViolationType(type->second)) return deny(str("unknown violation type"));
    // Written with the server-time marker: the commit's own time, not one the student states.
    if (at == m.end() || !at->second.isTimestamp() || !(at->second.toTimestamp() == w.now))
      return deny(str("a violation's time is the server time"));
  }
  return RuleDecision::allow();
}

RuleDecision attemptUpdate(const WriteContext& w, const DocumentChange& ch) {
  const OptMap& b = ch.before;
  const OptMap& a = ch.after;
  if (!isText(fieldOf(b, str("studentId")), w.caller.uid))
    return deny(str("another student's attempt"));
  if (RuleDecision d = studentMayAct(w); !d) return d;
  if (!isText(fieldOf(b, str("status")), "in_progress")) return deny(str("the attempt is no longer in progress"));
  const auto changed = changedKeys(b, a);
  QString offending;
  if (!onlyChanges(changed,
                   {"answers", "markedForReview", "lastSeenAt", "violationCount", "violations", "lastViolationAt",
                    "status", "submittedAt", "autoSubmitted"},
                   &offending))
    return deny(str("students cannot change ") + offending);
  // Past the deadline the attempt can only be handed in as it stands (violations may still be
  // added: they only count against the student).
  const AnswersClose closes = answersCloseAt(w, b);
  if (closes.outOfRange) return deny(str("the attempt's times are out of range"));
  if (closes.at && w.now > *closes.at) {
    if (!onlyChanges(changed, {"violationCount", "violations", "lastViolationAt", "status", "submittedAt", "autoSubmitted"},
                     &offending))
      return deny(str("the attempt's time is over: ") + offending + str(" cannot change"));
  }
  auto did = [&](const char* k) { return changed.count(str(k)) > 0; };
  if (did("answers") && !fieldOf(a, str("answers")).isMap()) return deny(str("answers must be a map"));
  if (did("markedForReview") && !fieldOf(a, str("markedForReview")).isList())
    return deny(str("markedForReview must be a list"));
  if (did("violationCount")) {
    const Value& next = fieldOf(a, str("violationCount"));
    const Value& prev = fieldOf(b, str("violationCount"));
    const double prevCount = prev.isNumber() ? prev.toNumber() : 0.0;
    if (!next.isInt() || double(next.toInt()) < prevCount) return deny(str("the violation count is never lowered"));
  }
  if (did("violations")) {
    const Value& next = fieldOf(a, str("violations"));
    const Value& prev = fieldOf(b, str("violations"));
    const Value::List none;
    const Value::List& prevList = prev.isList() ? prev.toList() : none;
    if (!next.isList() || !isPrefixOf(prevList, next.toList())) return deny(str("violations are only added"));
    if (RuleDecision d = newViolationsAreStamped(w, prevList, next.toList()); !d) return d;
  }
  for (const char* k : {"lastSeenAt", "lastViolationAt"}) {
    if (did(k) && !isServerTime(ch, k)) return deny(str(k) + str(" must be the server time"));
  }
  const bool submitting = isText(fieldOf(a, str("status")), "submitted");
  if (did("status") && !submitting) return deny(str("an attempt only moves on to submitted"));
  if (did("status") && !isServerTime(ch, "submittedAt"))
    return deny(str("a submission is stamped with the server time"));
  if (did("submittedAt") && !(submitting && isServerTime(ch, "submittedAt")))
    return deny(str("submittedAt is the server time of the submission"));
  if (did("autoSubmitted") && !(submitting && fieldOf(a, str("autoSubmitted")).isBool()))
    return deny(str("autoSubmitted is set by the submission"));
  return RuleDecision::allow();
}

RuleDecision attemptWrite(const WriteContext& w, const QString& id, const DocumentChange& ch) {
  if (!ch.after) return deny(str("students cannot delete attempts"));
  if (!ch.before) return attemptCreate(w, id, ch);
  return attemptUpdate(w, ch);
}

RuleDecision orderCreate(const WriteContext& w, const QString& id, const DocumentChange& ch) {
  const OptMap& a = ch.after;
  QString offending;
  if (!onlyChanges(changedKeys(std::nullopt, a),
                   {"examId", "studentId", "studentName", "examTitle", "amountInr", "utr", "status", "createdAt"},
                   &offending))
    return deny(str("a new order cannot carry ") + offending);
  const Value& examId = fieldOf(a, str("examId"));
  if (!examId.isString() || examId.toString().isEmpty() || examId.toString().contains(QLatin1Char('/')) ||
      id != examAttemptId(examId.toString(), w.caller.uid))
    return deny(str("the order id must be {examId}_{uid}"));
  if (!isText(fieldOf(a, str("studentId")), w.caller.uid)) return deny(str("studentId must be the caller"));
  if (!isText(fieldOf(a, str("status")), "pending")) return deny(str("a new order is pending"));
  if (!isServerTime(ch, "createdAt")) return deny(str("createdAt must be the server time"));
  const Value& utr = fieldOf(a, str("utr"));
  if (!utr.isString() || utr.toString().isEmpty()) return deny(str("an order carries its payment reference"));
  // What the administrator checks the payment against must be the exam's and the student's.
  const std::optional<QString> name = profileName(w.caller);
  if (!name || !isText(fieldOf(a, str("studentName")), *name)) return deny(str("studentName must be the profile's name"));
  const StoredDocument exam = w.read(str("exams/") + examId.toString());
  if (!exam.exists) return deny(str("an order names an existing exam"));
  const std::optional<int64_t> price = wholeNumberOf(exam.field(str("priceInr")));
  if (!price || *price <= 0) return deny(str("only a priced exam is ordered"));
  const Value& amount = fieldOf(a, str("amountInr"));
  if (!amount.isInt() || amount.toInt() != *price) return deny(str("amountInr must be the exam's price"));
  const std::optional<QString> title = textOf(exam.field(str("title")));
  if (!title || !isText(fieldOf(a, str("examTitle")), *title)) return deny(str("examTitle must be the exam's title"));
  return RuleDecision::allow();
}

RuleDecision orderWrite(const WriteContext& w, const QString& id, const DocumentChange& ch) {
  const QString& uid = w.caller.uid;
  if (!ch.after) return deny(str("students cannot delete orders"));
  if (ch.before && !isText(fieldOf(ch.before, str("studentId")), uid)) return deny(str("another student's order"));
  if (RuleDecision d = studentMayAct(w); !d) return d;
  if (!ch.before) return orderCreate(w, id, ch);
  if (!isText(fieldOf(ch.before, str("status")), "rejected"))
    return deny(str("only a rejected order may be submitted again"));
  QString offending;
  const auto changed = changedKeys(ch.before, ch.after);
  if (!onlyChanges(changed, {"utr", "status", "note"}, &offending)) return deny(str("students cannot change ") + offending);
  if (!isText(fieldOf(ch.after, str("status")), "pending")) return deny(str("a resubmitted order is pending"));
  const Value& utr = fieldOf(ch.after, str("utr"));
  if (!utr.isString() || utr.toString().isEmpty() || utr == fieldOf(ch.before, str("utr")))
    return deny(str("a resubmission carries a new reference"));
  if (hasKey(ch.after, str("note")) && changed.count(str("note"))) return deny(str("the note is only removed"));
  return RuleDecision::allow();
}

RuleDecision studentWrite(const WriteContext& w, const DocumentChange& ch) {
  const QStringList s = ch.path.split(QLatin1Char('/'));
  if (s.size() == 2) {
    const QString& col = s[0];
    if (col == QLatin1String("users")) return profileWrite(w, s[1], ch);
    if (col == QLatin1String("counters")) return counterWrite(w, s[1], ch);
    if (col == QLatin1String("exams")) return examWrite(w, s[1], ch);
    if (col == QLatin1String("attempts")) return attemptWrite(w, s[1], ch);
    if (col == QLatin1String("orders")) return orderWrite(w, s[1], ch);
    if (col == QLatin1String(AccessRules::kRollNumberClaims)) return claimWrite(w, s[1], ch);
    if (col == QLatin1String(AccessRules::kRollNumberHolders)) return holderWrite(w, s[1], ch);
  } else if (s.size() == 4 && s[0] == QLatin1String("users") && s[2] == QLatin1String("sessions")) {
    return sessionWrite(w, s[1], ch);
  }
  return deny(str("only administrators write ") + ch.path);
}

}  // namespace

bool Caller::isAdmin() const {
  return signedIn() && profile.exists && isText(profile.field(str("role")), "admin");
}

RuleDecision AccessRules::canRead(const Caller& c, const StoredDocument& doc, const DocumentReader& read) {
  if (!c.signedIn()) return RuleDecision::deny(str("signed out"));
  if (c.isAdmin()) return RuleDecision::allow();
  const QStringList s = doc.path.split(QLatin1Char('/'));
  if (s.size() == 2) {
    const QString& col = s[0];
    const QString& id = s[1];
    if (col == QLatin1String("users") || col == QLatin1String("blocked") ||
        col == QLatin1String(AccessRules::kRollNumberHolders)) {
      return id == c.uid ? RuleDecision::allow() : RuleDecision::deny(str("another user's document"));
    }
    if (col == QLatin1String("exams")) return examReadable(c, id, doc, read);
    if (col == QLatin1String("attempts") || col == QLatin1String("orders")) return ownStudentDocument(c, doc);
    if (col == QLatin1String("settings") && (id == QLatin1String("app") || id == QLatin1String("appMeta")))
      return RuleDecision::allow();
    // The roll-number transaction reads the counter before raising it.
    if (col == QLatin1String("counters") && id == QLatin1String("usersRollNo")) return RuleDecision::allow();
    if (col == QLatin1String(AccessRules::kRollNumberClaims)) {
      if (doc.exists && isText(doc.field(str("uid")), c.uid)) return RuleDecision::allow();
      return RuleDecision::deny(str("another student's roll number"));
    }
  } else if (s.size() == 4) {
    if (s[0] == QLatin1String("users") && s[2] == QLatin1String("sessions"))
      return s[1] == c.uid ? RuleDecision::allow() : RuleDecision::deny(str("another user's sessions"));
    if (s[0] == QLatin1String("exams") && s[2] == QLatin1String("questions"))
      return examReadable(c, s[1], read(s[0] + QLatin1Char('/') + s[1]), read);
    if (s[0] == QLatin1String("exams") && s[2] == QLatin1String("keys")) return keysReadable(c, s[1], read);
  }
  return RuleDecision::deny(str("administrators only"));
}

RuleDecision AccessRules::canQuery(const Caller& c, const QuerySpec& q, const DocumentReader& read) {
  if (!c.signedIn()) return RuleDecision::deny(str("signed out"));
  if (c.isAdmin()) return RuleDecision::allow();
  if (q.startAfterId) {
    // The store places the cursor by that document's fields and compares the results with
    // them: a cursor the caller may not read would be probed field by field.
    const QString& id = *q.startAfterId;
    if (id.isEmpty() || id.contains(QLatin1Char('/'))) return RuleDecision::deny(str("not a document id"));
    if (RuleDecision d = canRead(c, read(q.collection + QLatin1Char('/') + id), read); !d) {
      d.reason = str("start-after document: ") + d.reason;
      return d;
    }
  }
  const QStringList s = q.collection.split(QLatin1Char('/'));
  if (s.size() == 1) {
    const QString& col = s[0];
    if (col == QLatin1String("exams")) {
      if (hasEqualityFilter(q, "status", Value(str("published")))) return RuleDecision::allow();
      return RuleDecision::deny(str("a student's exam query must ask for published exams only"));
    }
    if (col == QLatin1String("attempts") && touchesResults(q))
      return RuleDecision::deny(str("a student's query of attempts may not filter or order by results"));
    if (col == QLatin1String("attempts") || col == QLatin1String("orders")) {
      if (hasEqualityFilter(q, "studentId", Value(c.uid))) return RuleDecision::allow();
      return RuleDecision::deny(str("a student's query must filter on their own studentId"));
    }
  } else if (s.size() == 3) {
    if (s[0] == QLatin1String("users") && s[2] == QLatin1String("sessions"))
      return s[1] == c.uid ? RuleDecision::allow() : RuleDecision::deny(str("another user's sessions"));
    if (s[0] == QLatin1String("exams") && s[2] == QLatin1String("questions"))
      return examReadable(c, s[1], read(s[0] + QLatin1Char('/') + s[1]), read);
    if (s[0] == QLatin1String("exams") && s[2] == QLatin1String("keys")) return keysReadable(c, s[1], read);
  }
  return RuleDecision::deny(str("administrators only"));
}

const QStringList& AccessRules::resultFields() {
  // What grading writes on an attempt, and the mark that an administrator graded it.
  static const QStringList fields{str("score"),      str("totalMarks"), str("correctCount"), str("wrongCount"),
                                  str("skippedCount"), str("percentage"), str("passed"),       str("perQuestion"),
                                  str("gradedBy")};
  return fields;
}

bool AccessRules::examHoldsResults(const StoredDocument& exam) { return resultsHeld(exam); }

bool AccessRules::holdBackResults(const Caller& c, StoredDocument& doc, const DocumentReader& read) {
  if (!doc.exists || c.isAdmin()) return false;
  if (!doc.path.startsWith(QLatin1String("attempts/")) || doc.path.count(QLatin1Char('/')) != 1) return false;
  const QStringList& held = resultFields();
  const bool graded = std::any_of(held.begin(), held.end(), [&](const QString& f) { return doc.data.count(f) > 0; });
  if (!graded) return false;
  const Value& examId = doc.field(str("examId"));
  if (!examId.isString() || examId.toString().isEmpty() || examId.toString().contains(QLatin1Char('/'))) {
    // Without its exam nobody can say the results are out.
    for (const auto& f : held) doc.data.erase(f);
    return true;
  }
  if (!resultsHeld(read(str("exams/") + examId.toString()))) return false;
  for (const auto& f : held) doc.data.erase(f);
  return true;
}

QString AccessRules::rollNumberText(int64_t number) {
  return str("SID") + QString::number(number).rightJustified(5, QLatin1Char('0'));
}

RuleDecision AccessRules::canCommit(const Caller& c, const std::vector<DocumentChange>& changes,
                                    const DocumentReader& readBefore, Timestamp commitTime,
                                    const CollectionReader& list, const RuleSettings& settings) {
  return canCommit(c, ChangeList([&changes]() -> const std::vector<DocumentChange>& { return changes; }), readBefore,
                   commitTime, list, settings);
}

RuleDecision AccessRules::canCommit(const Caller& c, const ChangeList& changeList, const DocumentReader& readBefore,
                                    Timestamp commitTime, const CollectionReader& list, const RuleSettings& settings) {
  if (!c.signedIn()) return RuleDecision::deny(str("signed out"));
  if (c.isAdmin()) return RuleDecision::allow();
  const std::vector<DocumentChange>& changes = changeList();
  WriteContext w{c, changes, readBefore, commitTime, list, settings};
  for (const auto& ch : changes) {
    // Deleting what is not there changes nothing, but a student may still not ask for it
    // where they could not delete: judged like any delete.
    RuleDecision d = studentWrite(w, ch);
    if (!d) {
      d.reason = ch.path + QStringLiteral(": ") + d.reason;
      return d;
    }
  }
  return RuleDecision::allow();
}

}  // namespace zel::plugins
