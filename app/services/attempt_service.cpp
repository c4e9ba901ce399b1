#include "app/services/attempt_service.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <map>
#include <sodium.h>
#include <utility>

#include "app/core/constants.h"
#include "app/core/utils.h"
#include "app/models/question_model.h"
#include "app/models/status_words.h"
#include "platform/base/errors.h"
#include "platform/base/key_value_store.h"
#include "platform/base/task.h"

namespace zel::app {

namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

const char kAlreadyTaken[] = "You have already taken this exam — each student gets one attempt.";
const char kInProgress[] = "You already have an attempt in progress for this exam — resume it from the exam page.";
const char kNotPublished[] = "This exam is not open yet (not published).";
const char kOutsideWindow[] = "This exam is outside its scheduled window. Scheduled: ";
const char kNotPaid[] =
    "This is a paid exam — your payment has not been verified yet. Submit the UTR from the exam page and wait for "
    "admin verification.";
const char kNoQuestions[] = "This exam has no questions yet — ask the admin to add questions and publish again.";
const char kSubmissionNotFound[] = "Submission not found — it may have been removed by the admin.";

// ---- secure random -------------------------------------------------------------------------

// Uniform in [0, n), without modulo bias (libsodium rejects the uneven tail).
uint32_t secureDraw(uint32_t n) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw CloudException(s("internal"), s("The secure random source is unavailable."));
  return randombytes_uniform(n);
}

// Fisher–Yates from the end: for n from the length down to 2, swap n − 1 with a draw in [0, n).
void secureShuffle(QStringList& list) {
  for (qsizetype n = list.size(); n >= 2; --n) {
    const auto r = qsizetype(secureDraw(uint32_t(n)));
    list.swapItemsAt(n - 1, r);
  }
}

// ---- values ---------------------------------------------------------------------------------

Value textList(const QStringList& list) {
  Value::List out;
  out.reserve(size_t(list.size()));
  for (const auto& t : list) out.emplace_back(t);
  return Value(std::move(out));
}

Value answersValue(const AnswerKeys& answers) {
  Value::Map out;
  for (const auto& [id, chosen] : answers) out.emplace(id, textList(chosen));
  return Value(std::move(out));
}

// The refusal for an attempt that already exists, by its stored status.
QString existingAttemptSentence(const cloud::DocumentSnapshot& attempt) {
  const Value& status = attempt["status"];
  if (status.isString() && status.toString() == QLatin1String(AttemptStatus::submitted)) return s(kAlreadyTaken);
  return s(kInProgress);
}

// ---- local records ----------------------------------------------------------------------------

QString jsonString(const QString& text) {
  const QByteArray wrapped = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

QString jsonTextArray(const QStringList& list) {
  QString out = s("[");
  for (qsizetype i = 0; i < list.size(); ++i) {
    if (i) out += QLatin1Char(',');
    out += jsonString(list[i]);
  }
  return out + QLatin1Char(']');
}

// The attempt's start appended as a last member, which readers that do not know it skip.
QString startedAtMember(const std::optional<DateTime>& startedAt) {
  if (!startedAt) return {};
  return s(",\"startedAt\":") + QString::number(startedAt->micros());
}

std::optional<QJsonObject> readRecord(const QString& key) {
  KeyValueStore* kv = KeyValueStore::instance();
  if (!kv) return std::nullopt;
  const std::optional<QString> text = kv->getString(key);
  if (!text) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

bool readTextArray(const QJsonValue& v, QStringList& out) {
  if (!v.isArray()) return false;
  out.clear();
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isString()) return false;
    out.append(e.toString());
  }
  return true;
}

enum class RecordOwner { ThisAttempt, EarlierAttempt, Other };

// Whose record it is. A record without a start time (or a reader without one) cannot be told
// apart and is taken as this attempt's.
RecordOwner ownerOf(const QJsonObject& record, const std::optional<DateTime>& startedAt) {
  if (!startedAt) return RecordOwner::ThisAttempt;
  const QJsonValue stamp = record.value(QLatin1String("startedAt"));
  if (stamp.isUndefined()) return RecordOwner::ThisAttempt;
  if (!stamp.isDouble()) return RecordOwner::Other;
  const double micros = stamp.toDouble();
  if (micros == double(startedAt->micros())) return RecordOwner::ThisAttempt;
  return micros < double(startedAt->micros()) ? RecordOwner::EarlierAttempt : RecordOwner::Other;
}

void removeRecord(const QString& key) {
  KeyValueStore* kv = KeyValueStore::instance();
  if (kv && !kv->remove(key)) qWarning().noquote() << "local record could not be removed:" << key;
}

bool writeRecord(const QString& key, const QString& json) {
  KeyValueStore* kv = KeyValueStore::instance();
  if (!kv) {
    qWarning().noquote() << "no local store: record not kept:" << key;
    return false;
  }
  if (!kv->setString(key, json)) {
    qWarning().noquote() << "local record not written:" << key;
    return false;
  }
  return true;
}

std::optional<QString> recordText(const QString& key) {
  KeyValueStore* kv = KeyValueStore::instance();
  if (!kv) return std::nullopt;
  return kv->getString(key);
}

// "violationCount" = total (not an increment), "lastViolationAt" server time and one
// {"type", "at"} entry per pending word, added by array union.
Value::Map violationWrite(const QStringList& pending, int64_t total) {
  Value::List entries;
  for (const QString& word : pending) {
    Value::Map entry;
    entry[s("type")] = Value(word);
    // The store stamps each entry with its commit time and keeps entries stamped together
    // apart; a time the machine states is one the store does not take.
    entry[s("at")] = Value::serverTimestamp();
    entries.emplace_back(std::move(entry));
  }
  Value::Map write;
  write[s("violationCount")] = Value(total);
  write[s("lastViolationAt")] = Value::serverTimestamp();
  write[s("violations")] = Value::arrayUnion(std::move(entries));
  return write;
}

// ---- start ----------------------------------------------------------------------------------

struct StartPlan {
  cloud::DocumentReference attemptRef;
  cloud::DocumentReference examRef;
  Value::Map attempt;
};

// The start transaction. It reads the attempt itself, so that a second start racing this one
// (another window, a double click) meets the first one's attempt on its retry instead of
// overwriting it and counting twice.
//
// The exam is read beside the transaction, not in it, and counted with an increment the store
// adds inside the commit: the whole class presses Start in the same second, and a count written
// as "what I read + 1" under a check of the exam's version let one start in each round win and
// sent every other back to read again, until most ran out of tries. The count stays exact: the
// store adds one for each attempt the commit creates, and only then.
QCoro::Task<> runStart(cloud::Transaction& tx, StartPlan plan) {
  const cloud::DocumentSnapshot existing = co_await tx.get(plan.attemptRef);
  if (existing.exists()) throw AppException(existingAttemptSentence(existing));
  const cloud::DocumentSnapshot exam = co_await plan.examRef.get();
  const Value& count = exam["attemptCount"];
  if (!count.isInt() && !count.isNull())
    throw CloudException(s("invalid-argument"), s("The exam's attempt count is not an integer."));
  tx.set(plan.attemptRef, plan.attempt);
  Value::Map counted;
  counted[s("attemptCount")] = Value::increment(1);
  counted[s("updatedAt")] = Value::serverTimestamp();
  tx.update(plan.examRef, counted);
}

QCoro::Task<> startTransaction(cloud::Firestore db, StartPlan plan) {
  std::function<QCoro::Task<>(cloud::Transaction&)> body = [plan](cloud::Transaction& tx) {
    return runStart(tx, plan);
  };
  co_await db.runTransaction<void>(std::move(body));
}

}  // namespace

// ---- AttemptService -------------------------------------------------------------------------

AttemptService::AttemptService() : AttemptService(cloud::Firestore()) {}

AttemptService::AttemptService(cloud::Firestore db)
    : db_(db), exams_(db.collection(s("exams"))), attempts_(db.collection(s("attempts"))) {}

cloud::DocumentReference AttemptService::_attemptRef(const QString& examId, const QString& uid) const {
  return attempts_.doc(C::attemptId(examId, uid));
}

QString AttemptService::answersRecordKey(const QString& examId, const QString& uid) {
  return s("attempt_") + examId + QLatin1Char('_') + uid;
}

QString AttemptService::violationsRecordKey(const QString& examId, const QString& uid) {
  return s("viol_") + examId + QLatin1Char('_') + uid;
}

QString AttemptService::_fmt(DateTime when) {
  const CivilTime c = when.local();
  return s("%1/%2/%3 %4:%5")
      .arg(c.day)
      .arg(c.month)
      .arg(c.year)
      .arg(c.hour)
      .arg(c.minute, 2, 10, QLatin1Char('0'));
}

QString AttemptService::_scheduleText(const ExamModel& exam) {
  if (exam.scheduleStart && exam.scheduleEnd)
    return _fmt(*exam.scheduleStart) + s(" – ") + _fmt(*exam.scheduleEnd);
  if (exam.scheduleStart) return s("opens ") + _fmt(*exam.scheduleStart);
  if (exam.scheduleEnd) return s("closes ") + _fmt(*exam.scheduleEnd);
  return {};
}

QCoro::Task<AttemptModel> AttemptService::startAttempt(ExamModel exam, UserModel user) {
  const QString examId = exam.id;
  const QString uid = user.id;
  const QString attemptId = C::attemptId(examId, uid);
  const cloud::DocumentReference attemptRef = _attemptRef(examId, uid);

  // 1. One attempt per student and exam.
  const cloud::DocumentSnapshot existing = co_await attemptRef.get();
  if (existing.exists()) throw AppException(existingAttemptSentence(existing));
  // 2.–4. Against the exam as the caller shows it.
  if (!exam.isPublished()) throw AppException(s(kNotPublished));
  if (!exam.windowOpen()) throw AppException(s(kOutsideWindow) + _scheduleText(exam));
  if (exam.priceInr != 0) {
    const cloud::DocumentSnapshot order = co_await db_.collection(s("orders")).doc(attemptId).get();
    const Value& status = order["status"];
    const bool verified = status.isString() && status.toString() == QLatin1String(OrderStatus::verified);
    if (!order.exists() || !verified) throw AppException(s(kNotPaid));
  }
  // 5.–6. The paper.
  const cloud::QuerySnapshot paper =
      co_await exams_.doc(examId).collection(s("questions")).orderBy(s("order")).get();
  if (paper.empty()) throw AppException(s(kNoQuestions));
  if (int64_t(paper.size()) != exam.questionCount) {
    throw AppException(s("Exam data mismatch: the paper has ") +
                       counted(int64_t(paper.size()), s("question"), s("questions")) + s(" but the exam says ") +
                       QString::number(exam.questionCount) +
                       s(". Ask the admin to re-save the exam to fix the count."));
  }
  // 7.–8. This student's order of questions and options.
  QStringList questionOrder;
  Value::Map optionOrders;
  for (const auto& doc : paper.docs()) {
    const QuestionModel q = QuestionModel::fromDoc(doc.id(), doc.data());
    questionOrder.append(q.id);
    QStringList options;
    for (const auto& o : q.options) options.append(o.id);
    if (exam.shuffleO) secureShuffle(options);
    optionOrders[q.id] = textList(options);
  }
  if (exam.shuffleQ) secureShuffle(questionOrder);

  // 9. Create and count in one transaction.
  Value::Map attempt;
  attempt[s("examId")] = Value(examId);
  attempt[s("studentId")] = Value(uid);
  attempt[s("studentName")] = Value(user.name);
  attempt[s("status")] = Value(s(AttemptStatus::inProgress));
  attempt[s("startedAt")] = Value::serverTimestamp();
  attempt[s("questionOrder")] = textList(questionOrder);
  attempt[s("optionOrders")] = Value(std::move(optionOrders));
  attempt[s("answers")] = Value(Value::Map{});
  attempt[s("markedForReview")] = Value(Value::List{});
  attempt[s("violationCount")] = Value(0);
  attempt[s("violations")] = Value(Value::List{});
  attempt[s("autoSubmitted")] = Value(false);
  if (user.rollNo && !user.rollNo->isEmpty()) attempt[s("rollNo")] = Value(*user.rollNo);
  StartPlan plan{attemptRef, exams_.doc(examId), std::move(attempt)};
  co_await startTransaction(db_, std::move(plan));

  // Whatever is still recorded on this machine for this exam belongs to an earlier attempt
  // (one an administrator has since reset): the new attempt starts clean.
  _clearLocal(examId, uid);
  removeRecord(violationsRecordKey(examId, uid));

  // 10.–11. The server's start time, read from the server itself.
  std::optional<Value::Map> data;
  for (int i = 0; i < kStartPolls && !data; ++i) {
    const cloud::DocumentSnapshot snap = co_await attemptRef.get(cloud::Source::Server);
    if (snap.exists() && !snap["startedAt"].isNull()) {
      data = snap.data();
    } else {
      co_await delay(kStartPollPauseMs);
    }
  }
  if (!data) {
    const cloud::DocumentSnapshot last = co_await attemptRef.get();
    data = last.exists() ? last.data() : Value::Map{};
  }
  co_return AttemptModel::fromDoc(attemptId, *data);
}

Stream<std::optional<AttemptModel>> AttemptService::watchAttempt(const QString& examId, const QString& uid) const {
  return _attemptRef(examId, uid).snapshots().map([](const cloud::DocumentSnapshot& snap) -> std::optional<AttemptModel> {
    if (!snap.exists()) return std::nullopt;
    return AttemptModel::fromDoc(snap.id(), snap.data());
  });
}

QString AttemptService::_cacheLocal(const QString& examId, const QString& uid, const AnswerKeys& answers,
                                    const QStringList& marked, const std::optional<DateTime>& attemptStartedAt,
                                    bool unsynced) {
  try {
    QString json = s("{\"answers\":{");
    bool first = true;
    for (const auto& [id, chosen] : answers) {
      if (!first) json += QLatin1Char(',');
      first = false;
      json += jsonString(id) + QLatin1Char(':') + jsonTextArray(chosen);
    }
    json += s("},\"marked\":") + jsonTextArray(marked) + startedAtMember(attemptStartedAt);
    if (unsynced) json += s(",\"unsynced\":true");
    json += QLatin1Char('}');
    if (writeRecord(answersRecordKey(examId, uid), json)) return json;
  } catch (const std::exception& e) {
    qWarning().noquote() << "answers record not written:" << e.what();
  }
  return {};
}

void AttemptService::cacheProgress(const QString& examId, const QString& uid, const AnswerKeys& answers,
                                   const QStringList& marked, std::optional<DateTime> attemptStartedAt) {
  _cacheLocal(examId, uid, answers, marked, attemptStartedAt, true);
}

void AttemptService::_clearLocal(const QString& examId, const QString& uid) {
  try {
    removeRecord(answersRecordKey(examId, uid));
  } catch (const std::exception& e) {
    qWarning().noquote() << "answers record not removed:" << e.what();
  }
}

QCoro::Task<> AttemptService::syncProgress(AnswerKeys answers, QString examId, QStringList marked, QString uid,
                                           std::optional<DateTime> attemptStartedAt) {
  const QString sent = _cacheLocal(examId, uid, answers, marked, attemptStartedAt, true);
  Value::Map progress;
  progress[s("answers")] = answersValue(answers);
  progress[s("markedForReview")] = textList(marked);
  progress[s("lastSeenAt")] = Value::serverTimestamp();
  co_await _attemptRef(examId, uid).update(progress);
  // The document now holds what the record holds, unless the student changed something while
  // the update ran (the record then differs and stays marked as newer).
  try {
    if (!sent.isEmpty() && recordText(answersRecordKey(examId, uid)) == sent)
      _cacheLocal(examId, uid, answers, marked, attemptStartedAt, false);
  } catch (const std::exception& e) {
    qWarning().noquote() << "answers record not marked as synced:" << e.what();
  }
}

QCoro::Task<std::optional<LocalProgress>> AttemptService::readLocalCache(QString examId, QString uid,
                                                                         std::optional<DateTime> attemptStartedAt) {
  try {
    const QString key = answersRecordKey(examId, uid);
    const std::optional<QJsonObject> record = readRecord(key);
    if (!record) co_return std::nullopt;
    switch (ownerOf(*record, attemptStartedAt)) {
      case RecordOwner::ThisAttempt: break;
      case RecordOwner::EarlierAttempt: removeRecord(key); co_return std::nullopt;
      case RecordOwner::Other: co_return std::nullopt;
    }
    const QJsonValue answers = record->value(QLatin1String("answers"));
    if (!answers.isObject()) co_return std::nullopt;
    LocalProgress out;
    const QJsonObject map = answers.toObject();
    for (auto it = map.begin(); it != map.end(); ++it) {
      QStringList chosen;
      if (!readTextArray(it.value(), chosen)) co_return std::nullopt;
      out.answers.emplace(it.key(), std::move(chosen));
    }
    if (!readTextArray(record->value(QLatin1String("marked")), out.marked)) co_return std::nullopt;
    out.unsynced = record->value(QLatin1String("unsynced")).toBool(false);
    co_return out;
  } catch (const std::exception& e) {
    qWarning().noquote() << "answers record unreadable:" << e.what();
    co_return std::nullopt;
  }
}

KeyValueStore::Condition AttemptService::localRecordsCondition() { return KeyValueStore::instanceCondition(); }

QCoro::Task<> AttemptService::cacheViolations(QString examId, QString uid, int64_t count, QStringList types,
                                              std::optional<DateTime> attemptStartedAt) {
  try {
    const QString json = s("{\"count\":") + QString::number(count) + s(",\"types\":") + jsonTextArray(types) +
                         startedAtMember(attemptStartedAt) + QLatin1Char('}');
    writeRecord(violationsRecordKey(examId, uid), json);
  } catch (const std::exception& e) {
    qWarning().noquote() << "violations record not written:" << e.what();
  }
  co_return;
}

QCoro::Task<ViolationCache> AttemptService::readViolationCache(QString examId, QString uid,
                                                               std::optional<DateTime> attemptStartedAt) {
  try {
    const QString key = violationsRecordKey(examId, uid);
    const std::optional<QJsonObject> record = readRecord(key);
    if (!record) co_return ViolationCache{};
    switch (ownerOf(*record, attemptStartedAt)) {
      case RecordOwner::ThisAttempt: break;
      case RecordOwner::EarlierAttempt: removeRecord(key); co_return ViolationCache{};
      case RecordOwner::Other: co_return ViolationCache{};
    }
    ViolationCache out;
    const QJsonValue count = record->value(QLatin1String("count"));
    if (!count.isUndefined()) {
      // An integer, as JSON writes one (2, not 2.5 or "2").
      if (!count.isDouble()) co_return ViolationCache{};
      const double d = count.toDouble();
      if (d != double(qint64(d)) || d < -9.0e15 || d > 9.0e15) co_return ViolationCache{};
      out.count = qint64(d);
    }
    if (!readTextArray(record->value(QLatin1String("types")), out.types)) co_return ViolationCache{};
    co_return out;
  } catch (const std::exception& e) {
    qWarning().noquote() << "violations record unreadable:" << e.what();
    co_return ViolationCache{};
  }
}

QCoro::Task<> AttemptService::clearViolationCache(QString examId, QString uid) {
  try {
    removeRecord(violationsRecordKey(examId, uid));
  } catch (const std::exception& e) {
    qWarning().noquote() << "violations record not removed:" << e.what();
  }
  co_return;
}

QCoro::Task<> AttemptService::flushViolations(QString examId, QStringList pending, int64_t total, QString uid) {
  if (pending.isEmpty()) co_return;
  Value::Map flush = violationWrite(pending, total);
  co_await _attemptRef(examId, uid).update(flush);
}

QCoro::Task<> AttemptService::submitAttempt(AnswerKeys answers, bool autoSubmitted, QString examId, QStringList marked,
                                            QString uid, QStringList pendingViolations, int64_t violationTotal) {
  Value::Map submission;
  if (!pendingViolations.isEmpty()) submission = violationWrite(pendingViolations, violationTotal);
  submission[s("answers")] = answersValue(answers);
  submission[s("markedForReview")] = textList(marked);
  submission[s("status")] = Value(s(AttemptStatus::submitted));
  submission[s("submittedAt")] = Value::serverTimestamp();
  submission[s("autoSubmitted")] = Value(autoSubmitted);
  co_await _attemptRef(examId, uid).update(submission);
}

QCoro::Task<> AttemptService::submitStoredAnswers(QString examId, QString uid, bool autoSubmitted) {
  Value::Map submission;
  submission[s("status")] = Value(s(AttemptStatus::submitted));
  submission[s("submittedAt")] = Value::serverTimestamp();
  submission[s("autoSubmitted")] = Value(autoSubmitted);
  co_await _attemptRef(examId, uid).update(submission);
}

QCoro::Task<GradeResult> AttemptService::gradeForDisplay(QString attemptId, QString examId) {
  // The attempt first: once it is gone the student may no longer read the exam's keys, and
  // the sentence below says more than a refused read would.
  const cloud::DocumentSnapshot attemptSnap = co_await attempts_.doc(attemptId).get();
  if (!attemptSnap.exists() || attemptSnap.data().empty()) throw AppException(s(kSubmissionNotFound));
  const AttemptModel attempt = AttemptModel::fromDoc(attemptSnap.id(), attemptSnap.data());
  // Before the exam's reads, which the store refuses while the results wait for the
  // administrator: the record must go whatever the release of the results.
  if (!attempt.inProgress()) _clearLocal(examId, attempt.studentId);

  const cloud::DocumentReference examRef = exams_.doc(examId);
  const cloud::DocumentSnapshot examSnap = co_await examRef.get();
  const ExamModel exam = ExamModel::fromDoc(examId, examSnap.exists() ? examSnap.data() : Value::Map{});
  const cloud::QuerySnapshot questionDocs = co_await examRef.collection(s("questions")).get();
  const cloud::QuerySnapshot keyDocs = co_await examRef.collection(s("keys")).get();

  AnswerKeys keys;
  for (const auto& doc : keyDocs.docs()) keys[doc.id()] = answerKeyFromDoc(doc.id(), doc.data());
  QList<QuestionModel> examQuestions;
  for (const auto& doc : questionDocs.docs()) examQuestions.append(QuestionModel::fromDoc(doc.id(), doc.data()));
  const QList<QuestionModel> graded = GradingPaper(std::move(examQuestions)).forAttempt(attempt.questionOrder);
  GradeResult result = Grader::grade(attempt.answers, keys, graded, exam.negativeMark, exam.passMarks);
  co_return result;
}

}  // namespace zel::app
