#pragma once
// Exams looked up one by one, for the student's attempts whose exam no loaded list holds: an
// exam that was closed, unpublished or removed after the attempt, or one the lists have not
// reached.
//
// Protocol: a screen asks `want(ids)`; each id not asked before is read from the store once
// ("exams/{id}"); `arrived()` is emitted when the reads asked for so far have all answered.
// `find` gives the exam once read; `gone` tells that the store holds no such exam, so the
// screen can stop waiting for it. A failed read leaves the id unsettled; `forget` (pull to
// refresh, retry) clears everything, so the next `want` reads again.
//
// Errors never leave this class: a refused or failed read only leaves its id unsettled.
// UI thread only.
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/models/exam_model.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class ExamLookup : public QObject {
  Q_OBJECT
 public:
  explicit ExamLookup(cloud::Firestore db, QObject* parent = nullptr);

  const ExamModel* find(const QString& id) const;
  bool gone(const QString& id) const { return gone_.contains(id); }
  // Read, or known to be absent.
  bool settled(const QString& id) const { return found_.contains(id) || gone_.contains(id); }
  bool busy() const { return outstanding_ > 0; }

  void want(const QStringList& ids);
  void forget();

 signals:
  void arrived();

 private:
  QCoro::Task<> read(QString id, uint64_t round);

  cloud::Firestore db_;
  QHash<QString, ExamModel> found_;
  QSet<QString> gone_;
  QSet<QString> asked_;
  int outstanding_ = 0;
  uint64_t round_ = 0;
};

}  // namespace zel::app
