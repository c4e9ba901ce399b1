#pragma once
// A handful of exams followed live by id: the exams behind the cards a screen shows, when no
// list the screen follows holds them (the home reads its course's exams for counting only).
//
// Protocol: the screen says which exams it shows with `follow(ids)`, as often as it likes; an
// id new to the set is listened to ("exams/{id}", one document listener each), an id left out
// is let go (its listener ends and its exam is forgotten), so the listeners never outnumber
// the cards. `find` gives the exam as it stands now, `gone` tells that the store holds no such
// exam, `settled` that the first answer for the id is in (the exam, its absence or a failure);
// `waiting()` while a followed id has not answered yet. `changed()` is emitted once the first
// answers of a burst are all in, and after that for each later change of a followed exam (an
// administrator releasing its results, a new title), so a card never lags the store.
//
// Errors never leave this class: a refused or failed listen leaves its id settled without an
// exam (the card draws without it); `restart` (pull to refresh, retry) listens to every
// followed id again. UI thread only.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/models/exam_model.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class ExamWatch : public QObject {
  Q_OBJECT
 public:
  explicit ExamWatch(cloud::Firestore db, QObject* parent = nullptr);
  ~ExamWatch() override;

  void follow(const QStringList& ids);
  void restart();

  const ExamModel* find(const QString& id) const;
  bool gone(const QString& id) const;
  bool settled(const QString& id) const;
  bool waiting() const { return waiting_ > 0; }
  // The ids followed now.
  QStringList followed() const { return entries_.keys(); }

 signals:
  void changed();

 private:
  enum class State { waiting, found, gone, failed };
  struct Entry {
    State state = State::waiting;
    std::optional<ExamModel> exam;
    Subscription sub;
  };
  void listen(const QString& id, Entry& entry);
  void answered(const QString& id, State state, std::optional<ExamModel> exam);

  cloud::Firestore db_;
  QHash<QString, Entry> entries_;
  int waiting_ = 0;
};

}  // namespace zel::app
