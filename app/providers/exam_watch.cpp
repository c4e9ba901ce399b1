#include "app/providers/exam_watch.h"

#include <QPointer>
#include <QSet>

namespace zel::app {
namespace {

// An id from a document is outside input: one that is no single path segment names no exam,
// and must never address another document.
bool namesNoExam(const QString& id) {
  return id.contains(QLatin1Char('/')) || id == QLatin1String(".") || id == QLatin1String("..");
}

}  // namespace

ExamWatch::ExamWatch(cloud::Firestore db, QObject* parent) : QObject(parent), db_(std::move(db)) {}

ExamWatch::~ExamWatch() {
  for (Entry& e : entries_) e.sub.cancel();
}

void ExamWatch::follow(const QStringList& ids) {
  const QSet<QString> wanted(ids.begin(), ids.end());
  bool dropped = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (wanted.contains(it.key())) {
      ++it;
      continue;
    }
    it->sub.cancel();
    if (it->state == State::waiting) {
      --waiting_;
      dropped = true;
    }
    it = entries_.erase(it);
  }
  for (const QString& id : wanted) {
    if (id.isEmpty() || entries_.contains(id)) continue;
    Entry& entry = entries_[id];
    if (namesNoExam(id)) {
      entry.state = State::gone;
      continue;
    }
    listen(id, entry);
  }
  // The last id still on its way was let go: what is followed is all in.
  if (dropped && waiting_ == 0) emit changed();
}

void ExamWatch::restart() {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (namesNoExam(it.key())) continue;
    it->sub.cancel();
    if (it->state == State::waiting) --waiting_;
    listen(it.key(), *it);
  }
}

void ExamWatch::listen(const QString& id, Entry& entry) {
  entry.state = State::waiting;
  ++waiting_;
  QPointer<ExamWatch> self(this);
  entry.sub = db_.collection(QStringLiteral("exams"))
                  .doc(id)
                  .snapshots()
                  .listen(
                      [self, id](const cloud::DocumentSnapshot& snap) {
                        if (!self) return;
                        if (snap.exists()) {
                          self->answered(id, State::found, ExamModel::fromDoc(id, snap.data()));
                        } else {
                          self->answered(id, State::gone, std::nullopt);
                        }
                      },
                      [self, id](std::exception_ptr) {
                        // Refused or failed: the card draws without its exam until a refresh.
                        if (self) self->answered(id, State::failed, std::nullopt);
                      });
}

void ExamWatch::answered(const QString& id, State state, std::optional<ExamModel> exam) {
  const auto it = entries_.find(id);
  // Let go meanwhile (its listener is cancelled, so this is only a safeguard).
  if (it == entries_.end()) return;
  const bool first = it->state == State::waiting;
  it->state = state;
  it->exam = std::move(exam);
  if (first) --waiting_;
  // The first answers of a burst are told once, when the last of them is in.
  if (waiting_ == 0) emit changed();
}

const ExamModel* ExamWatch::find(const QString& id) const {
  const auto it = entries_.constFind(id);
  return it == entries_.constEnd() || !it->exam ? nullptr : &*it->exam;
}

bool ExamWatch::gone(const QString& id) const {
  const auto it = entries_.constFind(id);
  return it != entries_.constEnd() && it->state == State::gone;
}

bool ExamWatch::settled(const QString& id) const {
  const auto it = entries_.constFind(id);
  return it != entries_.constEnd() && it->state != State::waiting;
}

}  // namespace zel::app
