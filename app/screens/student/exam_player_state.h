#pragma once
// What the exam player knows and does, apart from how it looks: opening an attempt and taking
// over what this machine still holds of it, the countdown on the server's clock, saving
// progress, counting departures from the window, submitting and handing over to the result.
//
// Time comes from the UI kit's clock (ui::Clock::now, which tests pin) and the periodic tick
// and sync run on the app's Clock (app::Clock::current, which tests drive by hand), so the
// whole life of an exam can be played through without waiting.
//
// Nothing the student does may be lost: every change of an answer or a mark is written to the
// local record at once; the record of an attempt that was not submitted is never removed here.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/date_time.h"
#include "app/models/answer_key.h"
#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/question_model.h"
#include "app/providers/clock.h"
#include "app/services/attempt_service.h"
#include "platform/base/stream.h"
#include "platform/base/task.h"
#include "platform/cloud/firestore.h"
#include "platform/ui/lifecycle.h"

namespace zel::app {

class ExamPlayerState : public QObject {
  Q_OBJECT
 public:
  static constexpr int kTickMs = 1000;
  static constexpr int kSyncMs = 20000;
  static constexpr int64_t kMaxViolations = 3;
  static constexpr int64_t kGraceSeconds = 5;
  static constexpr int64_t kSampleWindowSeconds = 30;
  static constexpr int64_t kMaxOffsetHours = 23;
  // Until the first tick the clock shows a day.
  static constexpr std::chrono::microseconds kInitialRemaining = std::chrono::seconds(86400);

  enum class Phase { loading, loadError, emptyPaper, taking };

  ExamPlayerState(ExamModel exam, AttemptModel attempt, std::shared_ptr<AttemptService> service,
                  QObject* parent = nullptr);
  ~ExamPlayerState() override;

  // Opens the attempt (reads the paper, merges the local records, starts the listener, the
  // heartbeat and both timers). The caller has entered full-screen mode first.
  QCoro::Task<> open();
  // Stops timers and the listener; nothing happens after it (the page has closed).
  void close();

  // ---- the student's actions ----
  void toggle(const QString& optionId);
  void toggleMark();
  void clearAnswer();
  void moveTo(int index);
  // Saves progress (20-second timer, "Save & Next", palette).
  QCoro::Task<> sync();
  QCoro::Task<> submit(bool autoSubmitted);
  // "Retry submission": a new link to a school's server first (not waiting for the next
  // back-off step), then the last submission's kind again.
  QCoro::Task<> retry();
  // "Leave anyway": to the result without submitting; the attempt and its local records stay.
  QCoro::Task<> leaveAnyway();
  // The app's lifecycle moved (the screen forwards AppLifecycle's changes).
  void onLifecycle(ui::LifecycleState state);
  // "Continue exam" closed the "Leave detected" dialog.
  void violationDialogClosed() { violationDialogOpen_ = false; }
  bool violationDialogOpen() const { return violationDialogOpen_; }

  // ---- what the page shows ----
  const ExamModel& exam() const { return exam_; }
  const AttemptModel& attempt() const { return attempt_; }
  Phase phase() const { return phase_; }
  const QString& loadError() const { return loadError_; }
  const QList<QuestionModel>& questions() const { return questions_; }
  const QuestionModel* currentQuestion() const;
  int currentIndex() const { return current_; }
  const AnswerKeys& answers() const { return answers_; }
  const QStringList& marked() const { return marked_; }
  bool isAnswered(const QString& questionId) const;
  bool isMarked(const QString& questionId) const { return marked_.contains(questionId); }
  int answeredCount() const;
  // Positions (from 1) of the questions not answered, in paper order.
  QList<int> skippedNumbers() const;
  // A question's options in the attempt's order, unknown ids dropped, new options after.
  QList<QuestionOption> displayOptions(const QuestionModel& q) const;
  int64_t violationCount() const { return violationCount_; }
  const QStringList& pendingViolations() const { return pending_; }
  std::chrono::microseconds remaining() const { return remaining_; }
  // What the clock shows: the remaining time, never more than the exam's duration. The five
  // seconds of grace after the deadline (and a server clock a little ahead) made a fresh
  // 20-minute exam read 20:04.
  std::chrono::microseconds shownRemaining() const;
  bool submitting() const { return submitting_; }
  bool submitFailed() const { return submitFailed_; }
  bool lastAutoSubmitted() const { return autoSubmitted_; }
  // The exam is being (or was) submitted because the student left the window too often: the
  // page says so, since nothing else on it explains why the exam ended.
  bool endedByViolations() const { return endedByViolations_; }
  bool hasServerOffset() const { return hasOffset_; }
  // How safely this machine keeps the answers (checked on opening and after every local save).
  KeyValueStore::Health localRecords() const { return localRecords_; }
  std::chrono::microseconds serverOffset() const { return offset_; }
  const QString& studentId() const { return studentId_; }
  // Shows a paper as if it had been opened, without any reads or timers (the screen gallery).
  void preview(QList<QuestionModel> questions, AnswerKeys answers, QStringList marked, int current,
               std::chrono::microseconds remaining, int64_t violations);
  // The state during or after a failed submission, for the gallery.
  void previewSubmission(bool submitting, bool failed, bool byViolations = false);
  // The local records' health, for the gallery.
  void previewLocalRecords(KeyValueStore::Health health);
  QString attemptId() const;

  // When the attempt's time ends: its start plus the exam's duration, or the exam's end when
  // that comes first. The countdown adds a few seconds of grace. Needs a start time.
  DateTime deadline() const;
  // The local current time as the player sees it, and corrected to the server's clock.
  static DateTime localNow();
  DateTime nowServer() const;

  // One step of each timer (the timers call these; tests may too).
  void onTick();
  // A snapshot of the attempt document (the listener calls this).
  void onAttemptSnapshot(const cloud::DocumentSnapshot& snap);

 signals:
  void changed();
  void currentChanged(int index);
  // A departure was counted and no third one: the page shows "Leave detected".
  void violationNotice(int64_t count);
  void submitFailedNotice();
  // The store took the submission but not the answers sent with it (time was over on its
  // clock): the exam was submitted with the answers it already held.
  void lateSubmissionNotice();
  // The submission that departures forced went through: the page tells the student why the
  // exam ended, over the result that replaces it.
  void violationSubmissionNotice(int64_t count);
  // Full-screen mode wanted (true) or to be left (false).
  void secureModeWanted(bool on);
  // The page is to be replaced by the result.
  void resultWanted();

 private:
  QCoro::Task<> heartbeat();
  QCoro::Task<> flushViolations();
  QCoro::Task<> onViolation();
  QCoro::Task<> finishUp();
  // Departures reached the limit (counted here or stored): submit, remembering why.
  void submitForViolations();
  void applyServerOffset(Timestamp serverStamp);
  void startTimers();
  // The countdown alone: after a submission that was not confirmed the deadline runs on, and
  // the page keeps showing it.
  void startTick();
  void stopTimers();
  void cacheProgress();
  void checkLocalRecords();
  bool shown() const { return !closed_; }

  ExamModel exam_;
  AttemptModel attempt_;
  std::shared_ptr<AttemptService> service_;
  cloud::Firestore db_;
  QString studentId_;

  Phase phase_ = Phase::loading;
  QString loadError_;
  QList<QuestionModel> questions_;
  AnswerKeys answers_;
  QStringList marked_;
  int current_ = 0;
  int64_t violationCount_ = 0;
  QStringList pending_;
  // Entries of pending_ (a prefix) that a flush is writing right now.
  qsizetype flushing_ = 0;
  bool flushAgain_ = false;
  std::optional<Completer<void>> flushDone_;

  Clock::Cancel tickCancel_;
  Clock::Cancel syncCancel_;
  std::shared_ptr<bool> timersAlive_;
  Subscription subscription_;

  std::chrono::microseconds offset_{0};
  bool hasOffset_ = false;
  KeyValueStore::Health localRecords_ = KeyValueStore::Health::sound;
  std::optional<DateTime> lastWriteSentAt_;
  // The last "lastSeenAt" seen, so that only a changed one counts as an answer to our write.
  std::optional<Timestamp> lastSeenStamp_;
  bool submitting_ = false;
  bool violationDialogOpen_ = false;
  std::chrono::microseconds remaining_ = kInitialRemaining;
  bool submitFailed_ = false;
  bool autoSubmitted_ = false;
  bool endedByViolations_ = false;
  ui::LifecycleState lastLifecycle_ = ui::LifecycleState::resumed;
  bool closed_ = false;
};

}  // namespace zel::app
