#include "app/services/roll_no_service.h"

#include <limits>

#include "app/models/document_format_error.h"

namespace zel::app {

namespace {

// Built outside the coroutine: gcc 12 mishandles braced temporaries there.
Value::Map counterValue(int64_t next) { return Value::Map{{QStringLiteral("next"), Value(next)}}; }

QCoro::Task<int64_t> issueInTransaction(cloud::Transaction& tx, cloud::DocumentReference counter) {
  const cloud::DocumentSnapshot snap = co_await tx.get(counter);
  const QString key = QStringLiteral("next");
  const bool present = snap.exists() && snap.data().count(key) && !snap[key].isNull();
  if (!present) {
    tx.set(counter, counterValue(2));
    co_return 1;
  }
  const Value& next = snap[key];
  if (!next.isInt() || next.toInt() < 1 || next.toInt() == std::numeric_limits<int64_t>::max())
    throw DocumentFormatError(QStringLiteral("The roll-number counter does not hold a usable number: ") +
                              next.debugString());
  tx.update(counter, counterValue(next.toInt() + 1));
  co_return next.toInt();
}

}  // namespace

RollNoService::RollNoService() : RollNoService(cloud::Firestore()) {}
RollNoService::RollNoService(cloud::Firestore db) : db_(std::move(db)) {}

QString RollNoService::_format(int64_t number) {
  return QStringLiteral("SID") + QString::number(number).rightJustified(5, QLatin1Char('0'));
}

QCoro::Task<QString> RollNoService::nextRollNo() {
  const cloud::DocumentReference counter = db_.doc(QString::fromLatin1(kCounterPath));
  // Named locals, not temporaries inside the co_await: gcc 12 destroys those too early.
  std::function<QCoro::Task<int64_t>(cloud::Transaction&)> body = [counter](cloud::Transaction& tx) {
    return issueInTransaction(tx, counter);
  };
  QCoro::Task<int64_t> transaction = db_.runTransaction<int64_t>(std::move(body));
  const int64_t issued = co_await std::move(transaction);
  co_return _format(issued);
}

}  // namespace zel::app
