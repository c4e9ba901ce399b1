#include "app/screens/student/exam_player_state.h"

#include <QDebug>
#include <algorithm>
#include <map>
#include <set>

#include "app/core/constants.h"
#include "app/models/status_words.h"
#include "app/services/app_analytics.h"
#include "platform/base/errors.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/server_link.h"
#include "platform/ui/motion.h"

namespace zel::app {

namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

using std::chrono::microseconds;

// Runs `fire` every `ms` on the app's clock until the returned cancel runs or `alive` drops.
Clock::Cancel repeat(std::chrono::milliseconds ms, std::shared_ptr<bool> alive, std::function<void()> fire) {
  auto cancel = std::make_shared<Clock::Cancel>();
  auto step = std::make_shared<std::function<void()>>();
  std::weak_ptr<bool> weakAlive = alive;
  std::weak_ptr<std::function<void()>> weakStep = step;
  *step = [ms, weakAlive, weakStep, cancel, fire] {
    auto a = weakAlive.lock();
    auto self = weakStep.lock();
    if (!a || !*a || !self) return;
    // Scheduled before firing: a step may stop the timers, which cancels this next one.
    *cancel = Clock::current().schedule(ms, *self);
    fire();
  };
  *cancel = Clock::current().schedule(ms, *step);
  // The step lives as long as its cancel handle.
  return [cancel, step] {
    if (*cancel) (*cancel)();
  };
}

Value::Map lastSeenWrite() {
  Value::Map m;
  m[s("lastSeenAt")] = Value::serverTimestamp();
  return m;
}

}  // namespace

ExamPlayerState::ExamPlayerState(ExamModel exam, AttemptModel attempt, std::shared_ptr<AttemptService> service,
                                 QObject* parent)
    : QObject(parent), exam_(std::move(exam)), attempt_(std::move(attempt)), service_(std::move(service)) {
  if (!service_) service_ = std::make_shared<AttemptService>();
}

ExamPlayerState::~ExamPlayerState() { close(); }

DateTime ExamPlayerState::localNow() { return DateTime::fromQDateTime(ui::Clock::now()); }

DateTime ExamPlayerState::nowServer() const { return localNow() + offset_; }

QString ExamPlayerState::attemptId() const {
  return studentId_.isEmpty() ? attempt_.id : C::attemptId(exam_.id, studentId_);
}

void ExamPlayerState::preview(QList<QuestionModel> questions, AnswerKeys answers, QStringList marked, int current,
                              std::chrono::microseconds remaining, int64_t violations) {
  questions_ = std::move(questions);
  answers_ = std::move(answers);
  marked_ = std::move(marked);
  current_ = current;
  remaining_ = remaining;
  violationCount_ = violations;
  phase_ = questions_.isEmpty() ? Phase::emptyPaper : Phase::taking;
  emit changed();
}

void ExamPlayerState::previewSubmission(bool submitting, bool failed, bool byViolations) {
  endedByViolations_ = byViolations;
  if (byViolations) violationCount_ = kMaxViolations;
  submitting_ = submitting;
  submitFailed_ = failed;
  emit changed();
}

void ExamPlayerState::previewLocalRecords(KeyValueStore::Health health) {
  localRecords_ = health;
  emit changed();
}

void ExamPlayerState::close() {
  if (closed_) return;
  closed_ = true;
  stopTimers();
  subscription_.cancel();
}

// ---- opening ---------------------------------------------------------------------------------

QCoro::Task<> ExamPlayerState::open() {
  QPointer<ExamPlayerState> self(this);
  emit secureModeWanted(true);
  if (!attempt_.inProgress() || !attempt_.startedAt) {
    emit resultWanted();
    co_return;
  }
  try {
    const std::optional<cloud::User> user = cloud::Auth::instance().currentUser();
    if (!user) throw AppException(s("You are signed out. Sign in again to continue the exam."));
    studentId_ = user->uid;
    const cloud::DocumentReference attemptRef = db_.collection(s("attempts")).doc(attemptId());

    // The paper, in the attempt's order.
    const cloud::QuerySnapshot paper =
        co_await db_.collection(s("exams")).doc(exam_.id).collection(s("questions")).get();
    if (!self) co_return;
    std::map<QString, QuestionModel> byId;
    QStringList readOrder;
    for (const auto& doc : paper.docs()) {
      byId.emplace(doc.id(), QuestionModel::fromDoc(doc.id(), doc.data()));
      readOrder.append(doc.id());
    }
    const QStringList order = attempt_.questionOrder.isEmpty() ? readOrder : attempt_.questionOrder;
    questions_.clear();
    for (const auto& id : order) {
      auto it = byId.find(id);
      if (it != byId.end()) questions_.append(it->second);
    }

    // The "lastSeenAt" the document holds before this session writes: only a later one can be
    // the server's answer to one of our writes.
    const cloud::DocumentSnapshot current = co_await attemptRef.get();
    if (!self) co_return;
    if (current["lastSeenAt"].isTimestamp()) lastSeenStamp_ = current["lastSeenAt"].toTimestamp();

    // Answers: the stored ones, and what this machine holds. A record that the document never
    // confirmed is newer than the document and wins whole (also an answer cleared or changed
    // since); otherwise it only fills answers the document lacks.
    answers_ = attempt_.answers;
    marked_ = attempt_.markedForReview;
    bool localNewer = false;
    const std::optional<LocalProgress> local =
        co_await service_->readLocalCache(exam_.id, studentId_, attempt_.startedAt);
    if (!self) co_return;
    checkLocalRecords();
    if (local && local->unsynced) {
      localNewer = true;
      answers_ = local->answers;
      marked_ = local->marked;
    } else if (local) {
      for (const auto& [id, chosen] : local->answers) {
        if (chosen.isEmpty()) continue;
        auto it = answers_.find(id);
        if (it == answers_.end() || it->second.isEmpty()) answers_[id] = chosen;
      }
      for (const auto& id : local->marked) {
        if (!marked_.contains(id)) marked_.append(id);
      }
    }

    // Violations: the larger count; words never written go out now.
    violationCount_ = attempt_.violationCount;
    const ViolationCache cached =
        co_await service_->readViolationCache(exam_.id, studentId_, attempt_.startedAt);
    if (!self) co_return;
    if (cached.count > violationCount_) violationCount_ = cached.count;
    if (!cached.types.isEmpty()) {
      pending_ = cached.types;
      spawn(flushViolations(), "exam player: violations");
    }

    subscription_ = attemptRef.snapshots().listen(
        [self](const cloud::DocumentSnapshot& snap) {
          if (self) self->onAttemptSnapshot(snap);
        },
        [](std::exception_ptr e) { qWarning().noquote() << "exam attempt listener ended:" << errorText(e); });
    spawn(heartbeat(), "exam player: heartbeat");
    startTimers();
    if (localNewer) spawn(sync(), "exam player: catch-up sync");
    phase_ = questions_.isEmpty() ? Phase::emptyPaper : Phase::taking;
    if (shown()) emit changed();
  } catch (...) {
    const QString text = errorText(std::current_exception());
    qDebug().noquote() << "exam load failed:" << text;
    if (self && shown()) {
      phase_ = Phase::loadError;
      loadError_ = text;
      emit changed();
    }
  }
}

void ExamPlayerState::startTimers() {
  stopTimers();
  timersAlive_ = std::make_shared<bool>(true);
  QPointer<ExamPlayerState> self(this);
  tickCancel_ = repeat(std::chrono::milliseconds(kTickMs), timersAlive_, [self] {
    if (self) self->onTick();
  });
  syncCancel_ = repeat(std::chrono::milliseconds(kSyncMs), timersAlive_, [self] {
    if (self) spawn(self->sync(), "exam player: sync");
  });
}

void ExamPlayerState::startTick() {
  stopTimers();
  timersAlive_ = std::make_shared<bool>(true);
  QPointer<ExamPlayerState> self(this);
  tickCancel_ = repeat(std::chrono::milliseconds(kTickMs), timersAlive_, [self] {
    if (self) self->onTick();
  });
}

void ExamPlayerState::stopTimers() {
  if (timersAlive_) *timersAlive_ = false;
  timersAlive_.reset();
  if (tickCancel_) tickCancel_();
  if (syncCancel_) syncCancel_();
  tickCancel_ = nullptr;
  syncCancel_ = nullptr;
}

// ---- the server's clock ------------------------------------------------------------------------

QCoro::Task<> ExamPlayerState::heartbeat() {
  QPointer<ExamPlayerState> self(this);
  lastWriteSentAt_ = localNow();
  const cloud::DocumentReference ref = db_.collection(s("attempts")).doc(attemptId());
  bool refused = false;
  try {
    co_await ref.update(lastSeenWrite());
  } catch (const CloudException& e) {
    refused = e.code() == QLatin1String("permission-denied");
  } catch (...) {
    // A missed heartbeat costs one offset sample; the next sync takes another.
  }
  if (!self || !refused) co_return;
  // The store no longer takes this attempt's writes: its time is over on the store's clock
  // (an attempt reopened long after it ended), or the attempt is no longer open. No sample
  // will ever come to start the countdown's end, so the exam ends in a submission now, as a
  // refused sync does.
  if (!submitting_ && !submitFailed_ && !closed_) co_await submit(true);
}

void ExamPlayerState::applyServerOffset(Timestamp serverStamp) {
  if (!lastWriteSentAt_) return;
  const DateTime now = localNow();
  const microseconds elapsed = now - *lastWriteSentAt_;
  if (elapsed.count() / 1'000'000 > kSampleWindowSeconds) return;
  const std::optional<DateTime> server = DateTime::fromTimestamp(serverStamp);
  if (!server) return;
  // The server stamped the write midway between sending and this snapshot.
  const microseconds offset = (*server - microseconds(elapsed.count() / 2)) - *lastWriteSentAt_;
  const int64_t hours = offset.count() / 3'600'000'000LL;
  if (hours < -kMaxOffsetHours || hours > kMaxOffsetHours) return;
  const bool first = !hasOffset_;
  offset_ = offset;
  hasOffset_ = true;
  // The first sample may show that time is already up: act on it now, not a tick later.
  if (first) onTick();
}

DateTime ExamPlayerState::deadline() const {
  DateTime end = *attempt_.startedAt + std::chrono::minutes(exam_.durationMin);
  // The store takes no answers once the exam itself closes either, whatever time the attempt
  // had left: the clock shows the time the answers can really be saved in.
  if (exam_.scheduleEnd && *exam_.scheduleEnd < end) end = *exam_.scheduleEnd;
  return end;
}

std::chrono::microseconds ExamPlayerState::shownRemaining() const {
  const std::chrono::microseconds duration = std::chrono::minutes(std::max<int64_t>(0, exam_.durationMin));
  return std::min(remaining_, duration);
}

void ExamPlayerState::onTick() {
  if (closed_ || !attempt_.startedAt) return;
  const DateTime end = deadline() + std::chrono::seconds(kGraceSeconds);
  microseconds left = end - nowServer();
  if (left.count() < 0) left = microseconds(0);
  remaining_ = left;
  emit changed();
  // The end of time counts only on a clock the server has confirmed: a machine clock hours
  // ahead would otherwise submit the moment the exam opens.
  if (left.count() == 0 && hasOffset_ && !submitting_ && !submitFailed_) spawn(submit(true), "exam player: time up");
}

void ExamPlayerState::onAttemptSnapshot(const cloud::DocumentSnapshot& snap) {
  if (closed_ || !snap.exists()) return;
  const Value& seen = snap["lastSeenAt"];
  if (seen.isTimestamp()) {
    const Timestamp stamp = seen.toTimestamp();
    // Only a value that changed answers one of our writes; the first snapshot of a resumed
    // attempt still carries the last session's, which would add the time away to the clock.
    if (!lastSeenStamp_ || !(*lastSeenStamp_ == stamp)) {
      lastSeenStamp_ = stamp;
      applyServerOffset(stamp);
    }
  }
  const Value& status = snap["status"];
  if (status.isString() && status.toString() == QLatin1String(AttemptStatus::submitted) && !submitting_) {
    submitting_ = true;
    stopTimers();
    emit changed();
    spawn(finishUp(), "exam player: finishing");
    return;
  }
  const Value& stored = snap["violationCount"];
  const int64_t count = stored.isNumber() ? int64_t(stored.toNumber()) : 0;
  if (count > violationCount_) {
    violationCount_ = count;
    emit changed();
  }
  if (count >= kMaxViolations && !submitting_ && !submitFailed_) submitForViolations();
}

void ExamPlayerState::submitForViolations() {
  endedByViolations_ = true;
  spawn(submit(true), "exam player: violations");
}

// ---- progress ----------------------------------------------------------------------------------

void ExamPlayerState::cacheProgress() {
  if (studentId_.isEmpty()) return;
  service_->cacheProgress(exam_.id, studentId_, answers_, marked_, attempt_.startedAt);
  checkLocalRecords();
}

void ExamPlayerState::checkLocalRecords() {
  const KeyValueStore::Health now = AttemptService::localRecordsCondition().health;
  if (now == localRecords_) return;
  localRecords_ = now;
  if (shown()) emit changed();
}

QCoro::Task<> ExamPlayerState::sync() {
  if (submitting_ || closed_ || studentId_.isEmpty()) co_return;
  QPointer<ExamPlayerState> self(this);
  lastWriteSentAt_ = localNow();
  bool refused = false;
  try {
    co_await service_->syncProgress(answers_, exam_.id, marked_, studentId_, attempt_.startedAt);
  } catch (const CloudException& e) {
    refused = e.code() == QLatin1String("permission-denied");
  } catch (...) {
    // The record holds the answers; the next sync tries again.
  }
  if (!self || !refused) co_return;
  // The store takes no more answers: the exam's time is over on its clock (which is the one
  // that counts), or the attempt is no longer open. Trying again every 20 seconds would only
  // leave the student answering into nothing, so the exam ends in a submission now.
  if (!submitting_ && !submitFailed_ && !closed_) co_await submit(true);
}

const QuestionModel* ExamPlayerState::currentQuestion() const {
  if (questions_.isEmpty()) return nullptr;
  return &questions_[std::clamp(current_, 0, int(questions_.size()) - 1)];
}

bool ExamPlayerState::isAnswered(const QString& questionId) const {
  auto it = answers_.find(questionId);
  return it != answers_.end() && !it->second.isEmpty();
}

int ExamPlayerState::answeredCount() const {
  int n = 0;
  for (const auto& [id, chosen] : answers_) n += chosen.isEmpty() ? 0 : 1;
  return n;
}

QList<int> ExamPlayerState::skippedNumbers() const {
  QList<int> out;
  for (int i = 0; i < questions_.size(); ++i) {
    if (!isAnswered(questions_[i].id)) out.append(i + 1);
  }
  return out;
}

QList<QuestionOption> ExamPlayerState::displayOptions(const QuestionModel& q) const {
  auto it = attempt_.optionOrders.find(q.id);
  if (it == attempt_.optionOrders.end()) return q.options;
  QList<QuestionOption> out;
  std::set<QString> placed;
  for (const auto& id : it->second) {
    for (const auto& o : q.options) {
      if (o.id == id && !placed.count(id)) {
        out.append(o);
        placed.insert(id);
        break;
      }
    }
  }
  for (const auto& o : q.options) {
    if (!placed.count(o.id)) out.append(o);
  }
  return out;
}

void ExamPlayerState::toggle(const QString& optionId) {
  const QuestionModel* q = currentQuestion();
  if (!q || submitting_) return;
  if (q->isMulti()) {
    QStringList chosen = answers_.count(q->id) ? answers_[q->id] : QStringList{};
    if (chosen.contains(optionId)) {
      chosen.removeAll(optionId);
    } else {
      chosen.append(optionId);
    }
    answers_[q->id] = chosen;
  } else {
    answers_[q->id] = QStringList{optionId};
  }
  cacheProgress();
  emit changed();
}

void ExamPlayerState::toggleMark() {
  const QuestionModel* q = currentQuestion();
  if (!q || submitting_) return;
  if (marked_.contains(q->id)) {
    marked_.removeAll(q->id);
  } else {
    marked_.append(q->id);
  }
  cacheProgress();
  emit changed();
}

void ExamPlayerState::clearAnswer() {
  const QuestionModel* q = currentQuestion();
  if (!q || submitting_ || !isAnswered(q->id)) return;
  answers_.erase(q->id);
  cacheProgress();
  emit changed();
}

void ExamPlayerState::moveTo(int index) {
  if (questions_.isEmpty()) return;
  current_ = std::clamp(index, 0, int(questions_.size()) - 1);
  emit changed();
  emit currentChanged(current_);
}

// ---- leaving the window ------------------------------------------------------------------------

void ExamPlayerState::onLifecycle(ui::LifecycleState state) {
  if (closed_) return;
  if (state == ui::LifecycleState::resumed) {
    lastLifecycle_ = state;
    emit secureModeWanted(true);
    spawn(flushViolations(), "exam player: violations");
    return;
  }
  const ui::LifecycleState previous = lastLifecycle_;
  lastLifecycle_ = state;
  const bool running = phase_ == Phase::taking || phase_ == Phase::emptyPaper;
  if (previous == ui::LifecycleState::resumed && running && !submitting_) spawn(onViolation(), "exam player: violation");
}

QCoro::Task<> ExamPlayerState::onViolation() {
  QPointer<ExamPlayerState> self(this);
  violationCount_ += 1;
  pending_.append(s(ViolationType::leftApp));
  emit changed();
  co_await service_->cacheViolations(exam_.id, studentId_, violationCount_, pending_, attempt_.startedAt);
  if (!self || closed_) co_return;
  spawn(flushViolations(), "exam player: violations");
  if (violationCount_ >= kMaxViolations) {
    endedByViolations_ = true;
    co_await submit(true);
    co_return;
  }
  if (!violationDialogOpen_) {
    violationDialogOpen_ = true;
    emit violationNotice(violationCount_);
  }
}

QCoro::Task<> ExamPlayerState::flushViolations() {
  if (submitting_ || pending_.isEmpty() || closed_) co_return;
  if (flushing_ > 0) {
    // One flush at a time: a second one would send the same entries again.
    flushAgain_ = true;
    co_return;
  }
  QPointer<ExamPlayerState> self(this);
  const QStringList sent = pending_;
  flushing_ = sent.size();
  flushDone_.emplace();
  Completer<void> done = *flushDone_;
  bool ok = true;
  try {
    co_await service_->flushViolations(exam_.id, sent, violationCount_, studentId_);
  } catch (...) {
    ok = false;
  }
  if (!self) {
    done.complete();
    co_return;
  }
  flushing_ = 0;
  flushDone_.reset();
  if (ok) {
    // Exactly the entries sent go: any counted meanwhile stay pending (and recorded).
    pending_ = pending_.mid(sent.size());
  } else {
    // The local record still holds the count and the words, for the next flush or opening.
    flushAgain_ = false;
  }
  // Only now may a waiting submission look at what is still pending.
  done.complete();
  if (!self || !ok) co_return;
  if (pending_.isEmpty()) {
    co_await service_->clearViolationCache(exam_.id, studentId_);
  } else {
    co_await service_->cacheViolations(exam_.id, studentId_, violationCount_, pending_, attempt_.startedAt);
  }
  if (!self) co_return;
  const bool again = flushAgain_ || !pending_.isEmpty();
  flushAgain_ = false;
  if (again && !pending_.isEmpty() && !submitting_) spawn(flushViolations(), "exam player: violations");
}

// ---- submission ----------------------------------------------------------------------------------

QCoro::Task<> ExamPlayerState::submit(bool autoSubmitted) {
  if (submitting_ || closed_) co_return;
  QPointer<ExamPlayerState> self(this);
  autoSubmitted_ = autoSubmitted;
  submitting_ = true;
  submitFailed_ = false;
  stopTimers();
  emit changed();
  // A flush on its way first: its entries are then either written or still pending here, so
  // they are neither lost nor sent twice.
  if (flushDone_) {
    const Completer<void> wait = *flushDone_;
    co_await wait;
    if (!self) co_return;
  }
  const QStringList violations = pending_;
  bool ok = true;
  bool refused = false;
  try {
    co_await service_->submitAttempt(answers_, autoSubmitted, exam_.id, marked_, studentId_, violations,
                                     violationCount_);
  } catch (const CloudException& e) {
    ok = false;
    refused = e.code() == QLatin1String("permission-denied");
  } catch (...) {
    ok = false;
  }
  if (!self) co_return;
  bool storedOnly = false;
  if (!ok && refused) {
    // Refused, not lost: past the deadline the store keeps the answers it already has and
    // takes only the submission itself. Submitting those is better than no submission at all.
    try {
      co_await service_->submitStoredAnswers(exam_.id, studentId_, autoSubmitted);
      ok = true;
      storedOnly = true;
    } catch (...) {
    }
    if (!self) co_return;
    if (!ok) {
      // Refused again: the attempt may be submitted already (a confirmation that never came
      // back, or another device), which ends the exam as well.
      try {
        const cloud::DocumentSnapshot snap = co_await db_.collection(s("attempts")).doc(attemptId()).get();
        const Value& status = snap["status"];
        ok = status.isString() && status.toString() == QLatin1String(AttemptStatus::submitted);
      } catch (...) {
      }
      if (!self) co_return;
    }
  }
  if (!ok) {
    if (shown()) {
      submitFailed_ = true;
      submitting_ = false;
      startTick();
      emit changed();
      emit submitFailedNotice();
    }
    co_return;
  }
  pending_.clear();
  // Acknowledged: the store holds the submission, so this machine's copy of the answers has
  // done its work. Removed now, not after the result's reads, which the store may refuse (an
  // exam whose results wait for the administrator) and which would leave it behind.
  service_->clearLocalAnswers(exam_.id, studentId_);
  if (storedOnly && shown()) {
    emit lateSubmissionNotice();
  } else if (endedByViolations_ && shown()) {
    emit violationSubmissionNotice(violationCount_);
  }
  co_await service_->clearViolationCache(exam_.id, studentId_);
  spawn(AppAnalytics::examSubmit(autoSubmitted, exam_.id), "analytics");
  if (!self) co_return;
  co_await finishUp();
}

QCoro::Task<> ExamPlayerState::retry() {
  if (submitting_ || closed_) co_return;
  QPointer<ExamPlayerState> self(this);
  submitting_ = true;
  submitFailed_ = false;
  emit changed();
  // Whatever the answer, the submission is tried: on one machine, or with the link up, this
  // returns at once.
  co_await cloud::ServerLink::reconnect();
  if (!self || closed_) co_return;
  submitting_ = false;
  co_await submit(autoSubmitted_);
}

QCoro::Task<> ExamPlayerState::leaveAnyway() {
  if (closed_) co_return;
  submitting_ = true;
  submitFailed_ = false;
  stopTimers();
  emit changed();
  co_await finishUp();
}

QCoro::Task<> ExamPlayerState::finishUp() {
  QPointer<ExamPlayerState> self(this);
  try {
    // Its grade is not used: the result screen grades for itself. What counts is that the
    // answers record goes once the attempt is submitted (and stays otherwise).
    co_await service_->gradeForDisplay(attemptId(), exam_.id);
  } catch (...) {
  }
  if (!self) co_return;
  emit secureModeWanted(false);
  if (shown()) emit resultWanted();
}

}  // namespace zel::app
