#pragma once
// The administrator's operations besides exam authoring: official regrading, attempt counts,
// resets and deletions, free access, blocking, profile deletion, the orphan clean-up, and the
// live lists of the admin screens. Every call runs for the signed-in caller, whom the database
// accepts only when their profile's role is "admin".
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>
#include <set>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "app/models/user_model.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class AdminService {
 public:
  // Over the default cloud app's database.
  AdminService();
  explicit AdminService(cloud::Firestore db);

  // Grades every submitted attempt of the exam against its stored keys and writes the grade
  // with "gradedBy" "admin"; attempts in progress are left alone, and an attempt that already
  // carries exactly that grade is not written again. Refuses (AppException, nothing written)
  // when the exam carries a key hash that the stored keys no longer match. Updates go out in
  // batches of at most 400, each only onto the attempt as it was read: a batch in which an
  // attempt changed meanwhile is read again and regraded (up to five times, then its
  // "failed-precondition" passes on). A failed batch ends the regrade: the batches before it
  // stay written, and so does the one sent after it while it was being written (at most one);
  // nothing later is sent, and a new run converges. Returns the number of attempts graded
  // (written or already carrying their grade).
  QCoro::Task<int64_t> recomputeExam(QString examId);
  // The server's count of the exam's attempts.
  QCoro::Task<int64_t> countExamAttempts(QString examId);
  // Deletes the attempt, recounts the exam's attempts and stores the count in the exam's
  // "attemptCount"; returns it. When the exam is gone there is no count to store: the deletion
  // still succeeds.
  QCoro::Task<int64_t> deleteAttempt(QString examId, QString attemptId);
  // deleteAttempt of the student's attempt, so that they can start again.
  QCoro::Task<int64_t> resetAttempt(QString examId, QString uid);
  // Lets the student start a priced exam without paying. A payment already verified is never
  // touched; a pending or rejected order becomes a verified grant that keeps its reference and
  // creation time; without an order a new granted order ("utr" "GRANTED") is created.
  QCoro::Task<> grantAccess(ExamModel exam, UserModel student);
  // Deletes the order and gives up its reference's claim (OrderService::delete_). With
  // seenStatus, refuses (AppException) when the order's stored status is another.
  QCoro::Task<> revokeAccess(QString orderId, std::optional<QString> seenStatus = std::nullopt);
  // Blocks (false) or unblocks (true): the profile's "isActive" and the blocked/{uid} marker
  // change together. The marker alone decides what a re-created profile starts as, so it is
  // written even when the profile is gone.
  QCoro::Task<> setActive(QString uid, bool active);
  // Deletes users/{uid} only (account, sessions, attempts and orders stay). A blocked profile
  // leaves its blocked/{uid} marker behind, so that signing in again does not unblock anyone.
  QCoro::Task<> deleteUserDoc(QString uid);
  // Attempts whose "examId" is absent or names no existing exam. Both walk the collections by
  // document id, 400 documents a page. An "examId" that is neither absent nor text fails the
  // call with DocumentFormatError.
  QCoro::Task<int64_t> countOrphanSubmissions();
  // Deletes those attempts page by page and returns how many; the exams' counts are not touched
  // (their exams are gone).
  QCoro::Task<int64_t> purgeOrphanSubmissions();

  // Every attempt of the exam, however many (read 400 at a time by document id, so that no
  // attempt is missed for lacking a start time), newest start first and those without one
  // last. `fields` limits what is read (empty: everything). For the summary and the export,
  // which must cover all of an exam's attempts rather than the newest page of them.
  QCoro::Task<QList<AttemptModel>> loadAllExamAttempts(QString examId, QStringList fields = {});

  // Profiles, newest first, at most 200.
  Stream<QList<UserModel>> watchAllUsers() const;
  // Profiles whose "isActive" is the negation of blocked (profiles without the key are in
  // neither list), newest first, at most 200.
  Stream<QList<UserModel>> watchUsers(bool blocked) const;
  // An exam's attempts, latest start first: the newest `limit`, at most 300.
  Stream<QList<AttemptModel>> watchExamAttempts(const QString& examId, int limit = kExamAttemptListLimit) const;
  // A student's attempts, latest start first, at most 200.
  Stream<QList<AttemptModel>> watchStudentAttempts(const QString& uid) const;
  // A student's orders, newest first, at most 200.
  Stream<QList<OrderModel>> watchStudentOrders(const QString& uid) const;
  // A user's login sessions, newest first, at most 50: each document's data with "id" added
  // and "at" as the instant it holds (a timestamp at microsecond precision; absent stays
  // absent). A session whose "at" is not a timestamp makes the stream fail.
  Stream<QList<Value::Map>> watchUserSessions(const QString& uid) const;

  static constexpr int kBatchSize = 400;
  static constexpr int kPageSize = 400;
  static constexpr int kUserListLimit = 200;
  static constexpr int kExamAttemptListLimit = 300;
  static constexpr int kStudentListLimit = 200;
  static constexpr int kSessionListLimit = 50;

 private:
  // The ids of all exam documents, read page by page.
  QCoro::Task<std::set<QString>> _existingExamIds();

  cloud::Firestore db_;
};

}  // namespace zel::app
