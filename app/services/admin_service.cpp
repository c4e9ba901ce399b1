#include "app/services/admin_service.h"

#include <QTimer>
#include <algorithm>
#include <deque>
#include <map>

#include <functional>

#include "app/core/constants.h"
#include "app/core/grader.h"
#include "app/core/key_hash.h"
#include "app/models/answer_key.h"
#include "app/models/document_format_error.h"
#include "app/models/question_model.h"
#include "app/services/exam_secret.h"
#include "app/services/order_service.h"
#include "app/services/paged_query.h"
#include "platform/base/errors.h"
#include "platform/base/parallel.h"

namespace zel::app {

using cloud::CollectionReference;
using cloud::DocumentReference;
using cloud::DocumentSnapshot;
using cloud::Query;
using cloud::QuerySnapshot;
using cloud::Transaction;
using cloud::WriteBatch;

namespace {

QString key(const char* k) { return QString::fromLatin1(k); }

// Transaction bodies and query objects are named locals, never temporaries inside a co_await
// operand: gcc 12 destroys such temporaries twice.
using TransactionBody = std::function<QCoro::Task<>(Transaction&)>;

const QString& keyHashMismatch() {
  static const QString sentence = QStringLiteral(
      "Answer keys do not match the hash frozen when this exam was saved — the keys were modified afterwards. "
      "Grading was blocked: restore the original keys, or delete the attempts and re-save the exam.");
  return sentence;
}

template <typename Model>
QList<Model> modelsOf(const QuerySnapshot& snapshot) {
  QList<Model> out;
  out.reserve(static_cast<qsizetype>(snapshot.size()));
  for (const auto& doc : snapshot.docs()) out.append(Model::fromDoc(doc.id(), doc.data()));
  return out;
}

QList<Value::Map> sessionsOf(const QuerySnapshot& snapshot) {
  QList<Value::Map> out;
  out.reserve(static_cast<qsizetype>(snapshot.size()));
  const QString at = key("at");
  for (const auto& doc : snapshot.docs()) {
    Value::Map m = doc.data();
    m[key("id")] = doc.id();
    const auto it = m.find(at);
    if (it != m.end()) {
      if (it->second.isNull()) {
        m.erase(it);
      } else if (it->second.isTimestamp()) {
        const Value instant = dateValue(DateTime::fromTimestamp(it->second.toTimestamp()));
        if (instant.isNull()) {
          m.erase(it);
        } else {
          it->second = instant;
        }
      } else {
        throw DocumentFormatError(QStringLiteral("The login time of session %1 is not a timestamp.").arg(doc.id()));
      }
    }
    out.append(std::move(m));
  }
  return out;
}

// Whether an attempt belongs to no existing exam. An "examId" that is neither absent nor text
// is not guessed at: the scan stops rather than delete what it cannot read.
bool isOrphan(const DocumentSnapshot& attempt, const std::set<QString>& examIds) {
  const Value& examId = attempt["examId"];
  if (examId.isNull()) return true;
  if (!examId.isString())
    throw DocumentFormatError(QStringLiteral("The exam of attempt %1 is not text.").arg(attempt.id()));
  return examIds.count(examId.toString()) == 0;
}

// Reads a collection by document id, one page of `pageSize` after `afterId` (none: from the
// start).
QCoro::Task<QuerySnapshot> page(CollectionReference collection, std::optional<QString> afterId, int pageSize) {
  Query q = collection.orderByDocumentId().limit(pageSize);
  if (afterId) q = q.startAfterDocument(*afterId);
  QuerySnapshot snap = co_await q.get();
  co_return snap;
}

// Frees what the UI thread no longer needs on a worker thread. Values share their contents,
// and the reply that brought a page still holds it until the event that carried the reply is
// done with: the hand-over waits for the event loop's next turn, so that the worker drops the
// last hold and the UI thread none. The job may be copied on its way, so it holds the garbage
// behind one shared holder and empties it there: a copy of the garbage would cost as much as
// freeing it.
template <typename T>
void freeInBackground(T&& garbage) {
  auto holder = std::make_shared<std::optional<std::decay_t<T>>>(std::forward<T>(garbage));
  QTimer::singleShot(0, [holder] { runInBackground([holder] { holder->reset(); }); });
}

// What a regrade grades with, fixed for the whole run and shared by the threads that grade.
struct Marking {
  Marking(GradingPaper p, AnswerKeys k, double negative, double pass)
      : paper(std::move(p)), keys(std::move(k)), forms(paper.questions(), negative), negativeMark(negative),
        passMarks(pass) {}
  GradingPaper paper;
  AnswerKeys keys;
  GradeForms forms;
  double negativeMark;
  double passMarks;
};

// One attempt after grading: in progress (not graded), already carrying this very grade, or
// to be written.
struct Regraded {
  enum Outcome { InProgress, Current, Changed };
  Outcome outcome = InProgress;
  // Current, or Changed with all but its entries as stored (they may not have been read).
  bool summaryCurrent = false;
  QString path;
  Timestamp readUpdateTime;  // the write applies only to the attempt as it was read
  Value::Map fields;
};

// What grading reads of an attempt, and the grade it may already carry; with `entries`, its
// "perQuestion" too.
QStringList regradeFields(bool entries) {
  QStringList fields{key("status"),       key("questionOrder"), key("answers"),    key("score"),
                     key("totalMarks"),   key("correctCount"),  key("wrongCount"), key("skippedCount"),
                     key("percentage"),   key("passed"),        key("gradedBy")};
  if (entries) fields << key("perQuestion");
  return fields;
}

Regraded regrade(const Marking& marking, const DocumentSnapshot& doc) {
  Regraded out;
  const AttemptModel attempt = AttemptModel::fromDoc(doc.id(), doc.data());
  if (attempt.inProgress()) return out;
  const GradeResult result =
      marking.paper.grade(attempt.answers, marking.keys, attempt.questionOrder, marking.negativeMark, marking.passMarks);
  Value::Map fields = marking.forms.toMap(result);
  static const QString gradedByKey = key("gradedBy");
  static const Value gradedByAdmin(key(GradedBy::admin));
  fields.emplace(gradedByKey, gradedByAdmin);
  out.summaryCurrent = GradeForms::holds(doc.data(), fields, u"perQuestion");
  if (out.summaryCurrent && GradeForms::holds(doc.data(), fields)) {
    out.outcome = Regraded::Current;
    return out;
  }
  out.outcome = Regraded::Changed;
  out.path = doc.reference().path();
  out.readUpdateTime = doc.updateTime();
  out.fields = std::move(fields);
  return out;
}

// How many times a batch is written again after attempts in it changed under it.
constexpr int kStaleRounds = 5;

// Writes the grades in one batch, each only onto the attempt as it was graded. When an attempt
// changed meanwhile (a reset, a student starting again, another regrade), the batch fails
// without writing; the batch's attempts are then read again and graded as they stand now
// (gone ones and those in progress dropped) and the batch goes again. Gives the number of
// attempts that now carry their grade.
QCoro::Task<int64_t> writeGrades(cloud::Firestore db, std::shared_ptr<const Marking> marking,
                                 std::vector<Regraded> grades) {
  int64_t current = 0;
  for (int round = 1;; ++round) {
    if (grades.empty()) co_return current;
    WriteBatch batch = db.batch();
    for (const Regraded& g : grades) batch.update(db.doc(g.path), g.fields, g.readUpdateTime);
    bool stale = false;
    try {
      co_await batch.commit();
    } catch (const CloudException& e) {
      const bool changed = e.code() == QLatin1String("failed-precondition") || e.code() == QLatin1String("not-found");
      if (!changed || round == kStaleRounds) throw;
      stale = true;
    }
    if (!stale) {
      const int64_t written = static_cast<int64_t>(grades.size());
      freeInBackground(std::move(grades));
      co_return current + written;
    }
    std::vector<Regraded> again;
    for (const Regraded& g : grades) {
      const DocumentReference ref = db.doc(g.path);
      const DocumentSnapshot fresh = co_await ref.get();
      if (!fresh.exists()) continue;
      Regraded r = regrade(*marking, fresh);
      if (r.outcome == Regraded::Current) ++current;
      if (r.outcome == Regraded::Changed) again.push_back(std::move(r));
    }
    grades = std::move(again);
  }
}

// Batches sent and not yet known to be written. The second goes out while the first is being
// written, so that the database thread finds it waiting instead of idling while the next batch
// is encoded and decoded on its way.
constexpr size_t kBatchesInFlight = 2;

// Waits for grades in flight, oldest first, until at most `keep` are left; gives how many
// attempts they wrote. A failure is the caller's (the rest left in flight) unless `quietly`.
QCoro::Task<int64_t> landGrades(std::deque<QCoro::Task<int64_t>>& writing, size_t keep, bool quietly) {
  int64_t landed = 0;
  while (writing.size() > keep) {
    QCoro::Task<int64_t> task = std::move(writing.front());
    writing.pop_front();
    try {
      landed += co_await std::move(task);
    } catch (...) {
      if (!quietly) throw;
    }
  }
  co_return landed;
}

QCoro::Task<> grantInTransaction(Transaction& tx, DocumentReference ref, Value::Map fresh) {
  const DocumentSnapshot snap = co_await tx.get(ref);
  if (!snap.exists()) {
    tx.set(ref, fresh);
    co_return;
  }
  const Value& status = snap["status"];
  // A verified order already gives access; when it is a real payment, its reference and
  // dates are the school's record of that payment and must stay as they are.
  if (status.isString() && status.toString() == QLatin1String(OrderStatus::verified)) co_return;
  // A pending or rejected order keeps the student's reference and its creation time; it only
  // becomes a verified grant.
  tx.update(ref, {{key("status"), key(OrderStatus::verified)},
                  {key("verifiedAt"), Value::serverTimestamp()},
                  {key("grantedBy"), true},
                  {key("note"), Value::deleteField()}});
}

QCoro::Task<> setActiveInTransaction(Transaction& tx, DocumentReference profile, DocumentReference blocked,
                                     bool active) {
  const DocumentSnapshot snap = co_await tx.get(profile);
  if (snap.exists()) tx.update(profile, {{key("isActive"), active}});
  if (active) {
    tx.delete_(blocked);
  } else {
    tx.set(blocked, {{key("blockedAt"), Value::serverTimestamp()}});
  }
}

QCoro::Task<> deleteProfileInTransaction(Transaction& tx, DocumentReference profile, DocumentReference blocked) {
  const DocumentSnapshot snap = co_await tx.get(profile);
  const DocumentSnapshot marker = co_await tx.get(blocked);
  const Value& active = snap["isActive"];
  const bool isBlocked = snap.exists() && active.isBool() && !active.toBool();
  // The marker is all that remains of the block once the profile is gone.
  if (isBlocked && !marker.exists()) tx.set(blocked, {{key("blockedAt"), Value::serverTimestamp()}});
  tx.delete_(profile);
}

}  // namespace

AdminService::AdminService() : AdminService(cloud::Firestore()) {}

AdminService::AdminService(cloud::Firestore db) : db_(std::move(db)) {}

QCoro::Task<int64_t> AdminService::recomputeExam(QString examId) {
  const cloud::Firestore db = db_;
  const DocumentReference examRef = db.collection(key("exams")).doc(examId);
  const DocumentSnapshot examSnap = co_await examRef.get();
  // A missing exam reads as one with every default.
  const ExamModel exam = ExamModel::fromDoc(examId, examSnap.data());
  const CollectionReference questionCollection = examRef.collection(key("questions"));
  const CollectionReference keyCollection = examRef.collection(key("keys"));
  const QuerySnapshot questionDocs = co_await questionCollection.get();
  const QuerySnapshot keyDocs = co_await keyCollection.get();

  AnswerKeys keys;
  for (const auto& doc : keyDocs.docs()) keys[doc.id()] = answerKeyFromDoc(doc.id(), doc.data());
  if (exam.keyHash && !exam.keyHash->isEmpty()) {
    // Without its secret a stored hash cannot be checked, which is no reason to trust it.
    QCoro::Task<std::optional<QByteArray>> reading = readExamKeySecret(db, examId);
    const std::optional<QByteArray> secret = co_await std::move(reading);
    if (!secret || computeKeyHash(keys, *secret) != *exam.keyHash) throw AppException(keyHashMismatch());
  }
  QList<QuestionModel> examQuestions;
  examQuestions.reserve(static_cast<qsizetype>(questionDocs.size()));
  for (const auto& doc : questionDocs.docs()) examQuestions.append(QuestionModel::fromDoc(doc.id(), doc.data()));
  const auto marking = std::make_shared<const Marking>(GradingPaper(std::move(examQuestions)), std::move(keys),
                                                       exam.negativeMark, exam.passMarks);

  // The attempts are read a page at a time (by document id), so that an exam with thousands
  // of submissions never holds them all in memory at once, and only with what grading reads
  // and the grade they carry: an attempt whose stored grade is already the one it gets is not
  // written again, so that a second run after a few new submissions writes only those.
  // The entries are most of an attempt's grade, and reading them costs about half of what
  // writing them does: when most attempts of a page differ already outside their entries
  // (marks or the negative mark changed, a first grading), the pages after it are read
  // without the entries and those attempts written whatever their entries hold. An attempt
  // whose entries were not read is never taken as current.
  const Query examAttempts = db.collection(key("attempts"))
                                 .where(key("examId"), examId)
                                 .orderByDocumentId()
                                 .limit(kBatchSize)
                                 .select(regradeFields(true));
  const Query examAttemptsWithoutEntries = examAttempts.select(regradeFields(false));
  bool readEntries = true;
  int64_t graded = 0;
  std::vector<Regraded> batch;
  // The database works on its own thread, so the next page is asked for before this one is
  // graded and full batches are written while grading goes on. At most two batches are in
  // flight: a third is sent only once the first is written, so a failed batch ends the regrade
  // with at most the one batch sent after it written besides.
  std::deque<QCoro::Task<int64_t>> writing;
  QCoro::Task<QuerySnapshot> reading = examAttempts.get();
  std::exception_ptr failure;
  try {
    for (;;) {
      QuerySnapshot attempts = co_await std::move(reading);
      const std::vector<DocumentSnapshot>& docs = attempts.docs();
      const bool lastPage = docs.size() < static_cast<size_t>(kBatchSize);
      if (!lastPage) {
        const Query following =
            (readEntries ? examAttempts : examAttemptsWithoutEntries).startAfterDocument(docs.back().id());
        reading = following.get();
      }
      // Each attempt grades on its own, so a page is graded on all cores.
      std::vector<Regraded> grades(docs.size());
      parallelFor(docs.size(), [&](size_t i) { grades[i] = regrade(*marking, docs[i]); });
      // Freeing a page of attempts costs about what reading it did: not on this thread.
      freeInBackground(std::move(attempts));
      size_t gradedHere = 0, summariesCurrent = 0;
      for (const Regraded& g : grades) {
        gradedHere += g.outcome == Regraded::InProgress ? 0 : 1;
        summariesCurrent += g.summaryCurrent ? 1 : 0;
      }
      // Decides for the page after the one already asked for.
      if (gradedHere > 0) readEntries = 2 * summariesCurrent >= gradedHere;
      for (Regraded& g : grades) {
        if (g.outcome == Regraded::InProgress) continue;
        if (g.outcome == Regraded::Current) {
          ++graded;
          continue;
        }
        batch.push_back(std::move(g));
        if (batch.size() == static_cast<size_t>(kBatchSize)) {
          QCoro::Task<int64_t> room = landGrades(writing, kBatchesInFlight - 1, false);
          graded += co_await std::move(room);
          writing.push_back(writeGrades(db, marking, std::move(batch)));
          batch.clear();
        }
      }
      freeInBackground(std::move(grades));
      if (lastPage) break;
    }
    if (!batch.empty()) {
      QCoro::Task<int64_t> room = landGrades(writing, kBatchesInFlight - 1, false);
      graded += co_await std::move(room);
      writing.push_back(writeGrades(db, marking, std::move(batch)));
    }
    QCoro::Task<int64_t> last = landGrades(writing, 0, false);
    graded += co_await std::move(last);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Batches still in flight land (or fail) before the caller hears of the failure.
    QCoro::Task<int64_t> settling = landGrades(writing, 0, true);
    co_await std::move(settling);
    std::rethrow_exception(failure);
  }
  co_return graded;
}

QCoro::Task<int64_t> AdminService::countExamAttempts(QString examId) {
  const Query q = db_.collection(key("attempts")).where(key("examId"), examId);
  const int64_t n = co_await q.count();
  co_return n;
}

QCoro::Task<int64_t> AdminService::deleteAttempt(QString examId, QString attemptId) {
  const cloud::Firestore db = db_;
  const DocumentReference attemptRef = db.collection(key("attempts")).doc(attemptId);
  co_await attemptRef.delete_();
  QCoro::Task<int64_t> recount = countExamAttempts(examId);
  const int64_t remaining = co_await std::move(recount);
  const DocumentReference examRef = db.collection(key("exams")).doc(examId);
  const Value::Map count{{key("attemptCount"), remaining}};
  // The attempt is gone, which is what was asked; an exam deleted meanwhile (or outside the
  // app) has no counter left to keep, so its absence is no failure of this deletion.
  try {
    co_await examRef.update(count);
  } catch (const CloudException& e) {
    if (e.code() != QLatin1String("not-found")) throw;
  }
  co_return remaining;
}

QCoro::Task<int64_t> AdminService::resetAttempt(QString examId, QString uid) {
  const QString attemptId = C::attemptId(examId, uid);
  QCoro::Task<int64_t> deletion = deleteAttempt(examId, attemptId);
  const int64_t remaining = co_await std::move(deletion);
  co_return remaining;
}

QCoro::Task<> AdminService::grantAccess(ExamModel exam, UserModel student) {
  const cloud::Firestore db = db_;
  const DocumentReference ref = db.collection(key("orders")).doc(C::attemptId(exam.id, student.id));
  const Value::Map fresh{
      {key("examId"), exam.id},
      {key("studentId"), student.id},
      {key("studentName"), student.name},
      {key("examTitle"), exam.title},
      {key("amountInr"), exam.priceInr},
      {key("utr"), key(OrderUtr::granted)},
      {key("status"), key(OrderStatus::verified)},
      {key("createdAt"), Value::serverTimestamp()},
      {key("verifiedAt"), Value::serverTimestamp()},
      {key("grantedBy"), true},
  };
  TransactionBody body = [ref, fresh](Transaction& tx) { return grantInTransaction(tx, ref, fresh); };
  QCoro::Task<> run = db.runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<> AdminService::revokeAccess(QString orderId, std::optional<QString> seenStatus) {
  // The same deletion as the payment review's, so that the reference's claim goes with it.
  OrderService orders(db_);
  QCoro::Task<> deletion = orders.delete_(std::move(orderId), std::move(seenStatus));
  co_await std::move(deletion);
}

QCoro::Task<> AdminService::setActive(QString uid, bool active) {
  const cloud::Firestore db = db_;
  const DocumentReference profile = db.collection(key("users")).doc(uid);
  const DocumentReference blocked = db.collection(key("blocked")).doc(uid);
  TransactionBody body = [profile, blocked, active](Transaction& tx) {
    return setActiveInTransaction(tx, profile, blocked, active);
  };
  QCoro::Task<> run = db.runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<> AdminService::deleteUserDoc(QString uid) {
  const cloud::Firestore db = db_;
  const DocumentReference profile = db.collection(key("users")).doc(uid);
  const DocumentReference blocked = db.collection(key("blocked")).doc(uid);
  TransactionBody body = [profile, blocked](Transaction& tx) {
    return deleteProfileInTransaction(tx, profile, blocked);
  };
  QCoro::Task<> run = db.runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<std::set<QString>> AdminService::_existingExamIds() {
  const CollectionReference exams = db_.collection(key("exams"));
  std::set<QString> ids;
  std::optional<QString> after;
  for (;;) {
    QCoro::Task<QuerySnapshot> next = page(exams, after, kPageSize);
    const QuerySnapshot snap = co_await std::move(next);
    for (const auto& doc : snap.docs()) ids.insert(doc.id());
    if (static_cast<int>(snap.size()) < kPageSize) break;
    after = snap.docs().back().id();
  }
  co_return ids;
}

QCoro::Task<int64_t> AdminService::countOrphanSubmissions() {
  const CollectionReference attempts = db_.collection(key("attempts"));
  const std::set<QString> examIds = co_await _existingExamIds();
  int64_t orphans = 0;
  std::optional<QString> after;
  for (;;) {
    QCoro::Task<QuerySnapshot> next = page(attempts, after, kPageSize);
    const QuerySnapshot snap = co_await std::move(next);
    for (const auto& doc : snap.docs()) {
      if (isOrphan(doc, examIds)) ++orphans;
    }
    if (static_cast<int>(snap.size()) < kPageSize) break;
    after = snap.docs().back().id();
  }
  co_return orphans;
}

QCoro::Task<int64_t> AdminService::purgeOrphanSubmissions() {
  const cloud::Firestore db = db_;
  const CollectionReference attempts = db.collection(key("attempts"));
  const std::set<QString> examIds = co_await _existingExamIds();
  int64_t deleted = 0;
  std::optional<QString> after;
  for (;;) {
    QCoro::Task<QuerySnapshot> next = page(attempts, after, kPageSize);
    const QuerySnapshot snap = co_await std::move(next);
    WriteBatch batch = db.batch();
    for (const auto& doc : snap.docs()) {
      if (!isOrphan(doc, examIds)) continue;
      batch.delete_(doc.reference());
      if (batch.size() == kBatchSize) {
        co_await batch.commit();
        deleted += batch.size();
        batch = db.batch();
      }
    }
    if (batch.size() > 0) {
      co_await batch.commit();
      deleted += batch.size();
    }
    if (static_cast<int>(snap.size()) < kPageSize) break;
    // Paging goes on after the page's last document, deleted or not: ids still order the rest.
    after = snap.docs().back().id();
  }
  co_return deleted;
}

QCoro::Task<QList<AttemptModel>> AdminService::loadAllExamAttempts(QString examId, QStringList fields) {
  Query q = db_.collection(key("attempts")).where(key("examId"), examId).orderByDocumentId();
  if (!fields.isEmpty()) q = q.select(fields);
  PagedQuery walk(q, kPageSize);
  const std::vector<DocumentSnapshot> docs = co_await walk.rest();
  QList<AttemptModel> out;
  out.reserve(static_cast<qsizetype>(docs.size()));
  for (const auto& doc : docs) out.append(AttemptModel::fromDoc(doc.id(), doc.data()));
  std::stable_sort(out.begin(), out.end(), [](const AttemptModel& a, const AttemptModel& b) {
    if (a.startedAt.has_value() != b.startedAt.has_value()) return a.startedAt.has_value();
    return a.startedAt && *b.startedAt < *a.startedAt;
  });
  co_return out;
}

Stream<QList<UserModel>> AdminService::watchAllUsers() const {
  return db_.collection(key("users"))
      .orderBy(key("createdAt"), true)
      .limit(kUserListLimit)
      .snapshots()
      .map(&modelsOf<UserModel>);
}

Stream<QList<UserModel>> AdminService::watchUsers(bool blocked) const {
  return db_.collection(key("users"))
      .where(key("isActive"), !blocked)
      .orderBy(key("createdAt"), true)
      .limit(kUserListLimit)
      .snapshots()
      .map(&modelsOf<UserModel>);
}

Stream<QList<AttemptModel>> AdminService::watchExamAttempts(const QString& examId, int limit) const {
  return db_.collection(key("attempts"))
      .where(key("examId"), examId)
      .orderBy(key("startedAt"), true)
      .limit(std::clamp(limit, 1, kExamAttemptListLimit))
      .snapshots()
      .map(&modelsOf<AttemptModel>);
}

Stream<QList<AttemptModel>> AdminService::watchStudentAttempts(const QString& uid) const {
  return db_.collection(key("attempts"))
      .where(key("studentId"), uid)
      .orderBy(key("startedAt"), true)
      .limit(kStudentListLimit)
      .snapshots()
      .map(&modelsOf<AttemptModel>);
}

Stream<QList<OrderModel>> AdminService::watchStudentOrders(const QString& uid) const {
  return db_.collection(key("orders"))
      .where(key("studentId"), uid)
      .orderBy(key("createdAt"), true)
      .limit(kStudentListLimit)
      .snapshots()
      .map(&modelsOf<OrderModel>);
}

Stream<QList<Value::Map>> AdminService::watchUserSessions(const QString& uid) const {
  return db_.collection(key("users"))
      .doc(uid)
      .collection(key("sessions"))
      .orderBy(key("at"), true)
      .limit(kSessionListLimit)
      .snapshots()
      .map(&sessionsOf);
}

}  // namespace zel::app
