#include "app/providers/exam_lookup.h"

#include <QPointer>

#include "platform/base/task.h"

namespace zel::app {

ExamLookup::ExamLookup(cloud::Firestore db, QObject* parent) : QObject(parent), db_(std::move(db)) {}

const ExamModel* ExamLookup::find(const QString& id) const {
  const auto it = found_.constFind(id);
  return it == found_.constEnd() ? nullptr : &*it;
}

void ExamLookup::want(const QStringList& ids) {
  for (const QString& id : ids) {
    if (id.isEmpty() || asked_.contains(id)) continue;
    asked_.insert(id);
    // An id from a document is outside input: one that is no single path segment names no
    // exam, and must never address another document.
    if (id.contains(QLatin1Char('/')) || id == QLatin1String(".") || id == QLatin1String("..")) {
      gone_.insert(id);
      continue;
    }
    ++outstanding_;
    spawn(read(id, round_), "exam lookup");
  }
}

void ExamLookup::forget() {
  // Reads still under way belong to the old round and are dropped when they answer.
  ++round_;
  outstanding_ = 0;
  found_.clear();
  gone_.clear();
  asked_.clear();
}

QCoro::Task<> ExamLookup::read(QString id, uint64_t round) {
  QPointer<ExamLookup> self(this);
  std::optional<cloud::DocumentSnapshot> snap;
  try {
    const cloud::DocumentReference ref = db_.collection(QStringLiteral("exams")).doc(id);
    snap = co_await ref.get();
  } catch (...) {
    // Unsettled: the card keeps waiting quietly, and a refresh asks again.
  }
  if (!self || round != round_) co_return;
  if (snap) {
    if (snap->exists()) {
      found_.insert(id, ExamModel::fromDoc(id, snap->data()));
    } else {
      gone_.insert(id);
    }
  } else {
    asked_.remove(id);
  }
  // One signal per burst: the screens redraw once when the last read of a burst is in.
  if (--outstanding_ == 0) emit arrived();
}

}  // namespace zel::app
