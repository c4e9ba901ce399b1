#pragma once
// A student's one attempt at an exam, from its start to the provisional grade shown right
// after submission: attempts/{examId}_{uid}.
//
// While an exam runs, the answers and the violations not yet written are also kept on this
// machine (KeyValueStore), so that an exam interrupted by a lost connection or a closed app
// resumes with what the student last did. Those records carry the start time of the attempt
// they belong to: an attempt that an administrator reset and the student started again never
// picks up the answers or violations of the earlier one.
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/core/date_time.h"
#include "app/core/grader.h"
#include "app/models/answer_key.h"
#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/user_model.h"
#include "platform/base/key_value_store.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

// The answers record of an exam in progress.
struct LocalProgress {
  AnswerKeys answers;  // question id → chosen option ids
  QStringList marked;  // question ids marked for review
  // The record holds changes the attempt document has not confirmed (a sync failed or never
  // ran since): it is newer than the stored answers.
  bool unsynced = false;
  friend bool operator==(const LocalProgress&, const LocalProgress&) = default;
};

// The violations record: the player's count and the words not yet written to the attempt.
struct ViolationCache {
  int64_t count = 0;
  QStringList types;
  friend bool operator==(const ViolationCache&, const ViolationCache&) = default;
};

class AttemptService {
 public:
  // Over the default cloud app's database.
  AttemptService();
  explicit AttemptService(cloud::Firestore db);

  // Refuses (AppException) an attempt that must not start, in this order: an attempt exists
  // already, the exam is not published, outside its window, priced without a verified order,
  // without questions, or with fewer/more questions than it says. Otherwise creates the
  // attempt and counts it on the exam in one transaction, then waits for the server's start
  // time. The transaction itself checks that no attempt exists, so two starts at once make one
  // attempt and raise the count by exactly 1.
  QCoro::Task<AttemptModel> startAttempt(ExamModel exam, UserModel user);

  // The attempt per snapshot; nullopt while the document does not exist.
  Stream<std::optional<AttemptModel>> watchAttempt(const QString& examId, const QString& uid) const;

  // Writes the answers record, then the attempt's answers, marks and "lastSeenAt". The record
  // is on disk before the database is touched, so a failed or hanging update loses nothing;
  // once the update is confirmed, the record is marked as in the document (unless a later
  // change has replaced it meanwhile).
  // attemptStartedAt (the attempt's "startedAt") ties the record to this attempt.
  QCoro::Task<> syncProgress(AnswerKeys answers, QString examId, QStringList marked, QString uid,
                             std::optional<DateTime> attemptStartedAt = std::nullopt);

  // Writes the answers record alone, marked as not yet in the document (the player calls it on
  // every change, so that nothing the student did is lost between two syncs). Never throws.
  void cacheProgress(const QString& examId, const QString& uid, const AnswerKeys& answers, const QStringList& marked,
                     std::optional<DateTime> attemptStartedAt = std::nullopt);

  // The answers record, or nullopt when there is none, it cannot be read, or it belongs to
  // another attempt than the one started at attemptStartedAt. Never throws.
  QCoro::Task<std::optional<LocalProgress>> readLocalCache(QString examId, QString uid,
                                                           std::optional<DateTime> attemptStartedAt = std::nullopt);

  // How this machine's record store is doing: the records above are only as safe as it is, and
  // a damaged or missing store must be told to the student, not only to the log.
  static KeyValueStore::Condition localRecordsCondition();

  // Replaces the violations record. Never throws.
  QCoro::Task<> cacheViolations(QString examId, QString uid, int64_t count, QStringList types,
                                std::optional<DateTime> attemptStartedAt = std::nullopt);
  // The violations record, or (0, []) when there is none, it cannot be read or it belongs to
  // another attempt. Never throws.
  QCoro::Task<ViolationCache> readViolationCache(QString examId, QString uid,
                                                 std::optional<DateTime> attemptStartedAt = std::nullopt);
  // Never throws.
  QCoro::Task<> clearViolationCache(QString examId, QString uid);

  // One update: "violationCount" = total (not an increment), "lastViolationAt" server time and
  // one {"type", "at"} entry per pending word added by array union. Nothing when pending is empty.
  QCoro::Task<> flushViolations(QString examId, QStringList pending, int64_t total, QString uid);

  // Answers, marks, status "submitted", "submittedAt" and the flag in one update: a submission
  // lands whole or not at all. The store refuses writes into a submitted attempt; that refusal
  // reaches the caller. Violations not yet written (pendingViolations, with the player's total)
  // go into the same update, since no flush can follow a submission.
  QCoro::Task<> submitAttempt(AnswerKeys answers, bool autoSubmitted, QString examId, QStringList marked, QString uid,
                              QStringList pendingViolations = {}, int64_t violationTotal = 0);
  // The submission of what the store already holds: status "submitted", "submittedAt" and the
  // flag, no answers or marks. Past an exam's deadline and grace the store takes no change of
  // answers but still takes this, so an exam whose last answers came too late still ends
  // submitted with the answers saved in time.
  QCoro::Task<> submitStoredAnswers(QString examId, QString uid, bool autoSubmitted);

  // Removes this machine's record of the answers of uid's attempt at examId: the caller has the
  // store's acknowledgement of the submission, so nothing in it can be lost.
  void clearLocalAnswers(const QString& examId, const QString& uid) { _clearLocal(examId, uid); }

  // Grades the attempt against the stored keys (writing nothing to the database), then removes
  // the student's answers record once the attempt is submitted: the record of an attempt still
  // in progress is all that remains of answers that never reached the document. A missing
  // attempt is refused and leaves the record in place.
  QCoro::Task<GradeResult> gradeForDisplay(QString attemptId, QString examId);

  // Schedule text of a window refusal: "S – E", "opens S" or "closes E".
  static QString _scheduleText(const ExamModel& exam);
  // "5/3/2025 9:05": day/month/year hour:minute in local time, only the minute padded.
  static QString _fmt(DateTime when);

  // Keys of the two local records.
  static QString answersRecordKey(const QString& examId, const QString& uid);
  static QString violationsRecordKey(const QString& examId, const QString& uid);

  // Reads the server time up to this many times, pausing between reads, after the start.
  static constexpr int kStartPolls = 20;
  static constexpr int kStartPollPauseMs = 250;

 private:
  cloud::DocumentReference _attemptRef(const QString& examId, const QString& uid) const;
  // Writes the record and returns the text written (empty when it could not be written).
  static QString _cacheLocal(const QString& examId, const QString& uid, const AnswerKeys& answers,
                             const QStringList& marked, const std::optional<DateTime>& attemptStartedAt,
                             bool unsynced = false);
  static void _clearLocal(const QString& examId, const QString& uid);

  cloud::Firestore db_;
  cloud::CollectionReference exams_;
  cloud::CollectionReference attempts_;
};

}  // namespace zel::app
