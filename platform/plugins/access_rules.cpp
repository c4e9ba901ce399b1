#include "platform/plugins/access_rules.h"

#include <QDateTime>
#include <QStringList>
#include <cmath>
#include <initializer_list>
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

RuleDecision keysReadable(const Caller& c, const QString& examId, const DocumentReader& read) {
  OptMap attempt = ownAttempt(c, examId, read);
  if (!attempt) return RuleDecision::deny(str("answer keys need the caller's own attempt"));
  if (!isText(fieldOf(attempt, str("status")), "submitted"))
    return RuleDecision::deny(str("answer keys are readable only after submission"));
  StoredDocument exam = read(str("exams/") + examId);
  // Read as the app reads it: a missing or non-text result mode means "immediate".
  const Value& mode = exam.field(str("resultMode"));
  const bool immediate = !mode.isString() || mode.toString() == QLatin1String("immediate");
  if (immediate) return RuleDecision::allow();
  const Value& published = exam.field(str("resultsPublished"));
  if (published.isBool() && published.toBool()) return RuleDecision::allow();
  return RuleDecision::deny(str("results of this exam are not published yet"));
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
};

RuleDecision deny(const QString& why) { return RuleDecision::deny(why); }

RuleDecision profileWrite(const WriteContext& w, const QString& uid, const DocumentChange& ch) {
  if (uid != w.caller.uid) return deny(str("another user's profile"));
  const OptMap& b = ch.before;
  const OptMap& a = ch.after;
  if (!a) return RuleDecision::allow();  // own delete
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
    return RuleDecision::allow();
  }
  const auto changed = changedKeys(b, a);
  if (changed.count(str("role"))) return deny(str("role is changed by administrators only"));
  if (changed.count(str("isActive"))) return deny(str("isActive is changed by administrators only"));
  if (changed.count(str("rollNo")) && hasKey(b, str("rollNo")) && !fieldOf(b, str("rollNo")).isNull())
    return deny(str("a roll number once issued stays"));
  return RuleDecision::allow();
}

RuleDecision sessionWrite(const WriteContext& w, const QString& uid, const DocumentChange& ch) {
  if (uid != w.caller.uid) return deny(str("another user's sessions"));
  if (ch.before || !ch.after) return deny(str("session records are only added"));
  return RuleDecision::allow();
}

RuleDecision counterWrite(const WriteContext&, const QString& id, const DocumentChange& ch) {
  if (id != QLatin1String("usersRollNo")) return deny(str("unknown counter"));
  if (!ch.after) return deny(str("the roll-number counter is never deleted"));
  QString offending;
  if (!onlyChanges(changedKeys(ch.before, ch.after), {"next"}, &offending))
    return deny(str("only \"next\" of the counter may change, not ") + offending);
  const Value& next = fieldOf(ch.after, str("next"));
  if (!next.isInt()) return deny(str("the counter must stay an integer"));
  const Value& prev = fieldOf(ch.before, str("next"));
  if (!hasKey(ch.before, str("next"))) {
    // First issue: number 1 is handed out and 2 is stored.
    if (next.toInt() != 2) return deny(str("a new counter starts at 2"));
    return RuleDecision::allow();
  }
  if (!prev.isInt() || next.toInt() != prev.toInt() + 1) return deny(str("the counter only rises by 1"));
  return RuleDecision::allow();
}

bool commitCreates(const WriteContext& w, const QString& path) {
  for (const auto& ch : w.changes) {
    if (ch.path == path && !ch.before && ch.after) return true;
  }
  return false;
}

RuleDecision examWrite(const WriteContext& w, const QString& examId, const DocumentChange& ch) {
  if (!ch.before || !ch.after) return deny(str("students cannot create or delete exams"));
  QString offending;
  const auto changed = changedKeys(ch.before, ch.after);
  if (!onlyChanges(changed, {"attemptCount", "updatedAt"}, &offending))
    return deny(str("students cannot change ") + offending);
  std::optional<int64_t> before = countOf(ch.before, str("attemptCount"));
  const Value& after = fieldOf(ch.after, str("attemptCount"));
  if (!before || !after.isInt() || after.toInt() != *before + 1)
    return deny(str("the attempt count only rises by 1"));
  if (!isServerTime(ch, "updatedAt"))
    return deny(str("updatedAt must be the server time"));
  if (!commitCreates(w, str("attempts/") + examAttemptId(examId, w.caller.uid)))
    return deny(str("the attempt count rises only with the caller's new attempt"));
  return RuleDecision::allow();
}

RuleDecision attemptCreate(const WriteContext& w, const QString& id, const DocumentChange& ch) {
  const OptMap& a = ch.after;
  const Value& examId = fieldOf(a, str("examId"));
  if (!examId.isString() || examId.toString().isEmpty()) return deny(str("an attempt names its exam"));
  if (id != examAttemptId(examId.toString(), w.caller.uid)) return deny(str("the attempt id must be {examId}_{uid}"));
  if (!isText(fieldOf(a, str("studentId")), w.caller.uid))
    return deny(str("studentId must be the caller"));
  if (!isText(fieldOf(a, str("status")), "in_progress")) return deny(str("a new attempt is in progress"));
  if (!isServerTime(ch, "startedAt")) return deny(str("startedAt must be the server time"));
  for (const char* k : {"score", "totalMarks", "correctCount", "wrongCount", "skippedCount", "percentage", "passed",
                        "perQuestion", "gradedBy", "submittedAt"}) {
    if (hasKey(a, str(k))) return deny(str("a new attempt cannot carry ") + str(k));
  }
  if (hasKey(a, str("violationCount")) && !(fieldOf(a, str("violationCount")).isInt() &&
                                             fieldOf(a, str("violationCount")).toInt() == 0))
    return deny(str("a new attempt starts without violations"));
  if (hasKey(a, str("violations")) && !(fieldOf(a, str("violations")).isList() &&
                                         fieldOf(a, str("violations")).toList().empty()))
    return deny(str("a new attempt starts without violations"));
  if (hasKey(a, str("autoSubmitted")) &&
      !(fieldOf(a, str("autoSubmitted")).isBool() && !fieldOf(a, str("autoSubmitted")).toBool()))
    return deny(str("a new attempt is not submitted"));

  StoredDocument exam = w.read(str("exams/") + examId.toString());
  if (!exam.exists || !isText(exam.field(str("status")), "published")) return deny(str("the exam is not published"));
  if (auto start = instantOf(exam.field(str("scheduleStart"))); start && w.now < *start)
    return deny(str("the exam's window has not opened"));
  if (auto end = instantOf(exam.field(str("scheduleEnd"))); end && w.now > *end)
    return deny(str("the exam's window has closed"));
  const Value& price = exam.field(str("priceInr"));
  const bool priced = (price.isInt() && price.toInt() != 0) || (price.isDouble() && std::trunc(price.toDouble()) != 0);
  if (priced) {
    StoredDocument order = w.read(str("orders/") + id);
    if (!order.exists || !isText(order.field(str("status")), "verified"))
      return deny(str("a priced exam needs a verified order"));
  }
  return RuleDecision::allow();
}

bool isPrefixOf(const Value::List& prefix, const Value::List& list) {
  if (prefix.size() > list.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!(prefix[i] == list[i])) return false;
  }
  return true;
}

RuleDecision attemptUpdate(const WriteContext& w, const DocumentChange& ch) {
  const OptMap& b = ch.before;
  const OptMap& a = ch.after;
  if (!isText(fieldOf(b, str("studentId")), w.caller.uid))
    return deny(str("another student's attempt"));
  if (!isText(fieldOf(b, str("status")), "in_progress")) return deny(str("the attempt is no longer in progress"));
  const auto changed = changedKeys(b, a);
  QString offending;
  if (!onlyChanges(changed,
                   {"answers", "markedForReview", "lastSeenAt", "violationCount", "violations", "lastViolationAt",
                    "status", "submittedAt", "autoSubmitted"},
                   &offending))
    return deny(str("students cannot change ") + offending);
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
    if (!next.isList() || (prev.isList() && !isPrefixOf(prev.toList(), next.toList())))
      return deny(str("violations are only added"));
  }
  for (const char* k : {"lastSeenAt", "lastViolationAt"}) {
    if (did(k) && !isServerTime(ch, k)) return deny(str(k) + str(" must be the server time"));
  }
  const bool submitting = isText(fieldOf(a, str("status")), "submitted");
  if (did("status") && !submitting) return deny(str("an attempt only moves on to submitted"));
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

RuleDecision orderWrite(const WriteContext& w, const QString& id, const DocumentChange& ch) {
  const QString& uid = w.caller.uid;
  if (!ch.after) return deny(str("students cannot delete orders"));
  if (!ch.before) {
    const Value& examId = fieldOf(ch.after, str("examId"));
    if (!examId.isString() || examId.toString().isEmpty() || id != examAttemptId(examId.toString(), w.caller.uid))
      return deny(str("the order id must be {examId}_{uid}"));
    if (!isText(fieldOf(ch.after, str("studentId")), uid)) return deny(str("studentId must be the caller"));
    if (!isText(fieldOf(ch.after, str("status")), "pending")) return deny(str("a new order is pending"));
    for (const char* k : {"verifiedAt", "grantedBy", "note"}) {
      if (hasKey(ch.after, str(k))) return deny(str("a new order cannot carry ") + str(k));
    }
    return RuleDecision::allow();
  }
  if (!isText(fieldOf(ch.before, str("studentId")), uid)) return deny(str("another student's order"));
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
    if (col == QLatin1String("users") || col == QLatin1String("blocked")) {
      return id == c.uid ? RuleDecision::allow() : RuleDecision::deny(str("another user's document"));
    }
    if (col == QLatin1String("exams")) return examReadable(c, id, doc, read);
    if (col == QLatin1String("attempts") || col == QLatin1String("orders")) return ownStudentDocument(c, doc);
    if (col == QLatin1String("settings") && (id == QLatin1String("app") || id == QLatin1String("appMeta")))
      return RuleDecision::allow();
    // The roll-number transaction reads the counter before raising it.
    if (col == QLatin1String("counters") && id == QLatin1String("usersRollNo")) return RuleDecision::allow();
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
  const QStringList s = q.collection.split(QLatin1Char('/'));
  if (s.size() == 1) {
    const QString& col = s[0];
    if (col == QLatin1String("exams")) {
      if (hasEqualityFilter(q, "status", Value(str("published")))) return RuleDecision::allow();
      return RuleDecision::deny(str("a student's exam query must ask for published exams only"));
    }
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

RuleDecision AccessRules::canCommit(const Caller& c, const std::vector<DocumentChange>& changes,
                                    const DocumentReader& readBefore, Timestamp commitTime) {
  return canCommit(c, ChangeList([&changes]() -> const std::vector<DocumentChange>& { return changes; }), readBefore,
                   commitTime);
}

RuleDecision AccessRules::canCommit(const Caller& c, const ChangeList& changeList, const DocumentReader& readBefore,
                                    Timestamp commitTime) {
  if (!c.signedIn()) return RuleDecision::deny(str("signed out"));
  if (c.isAdmin()) return RuleDecision::allow();
  const std::vector<DocumentChange>& changes = changeList();
  WriteContext w{c, changes, readBefore, commitTime};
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
