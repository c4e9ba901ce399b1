#include "app/services/roll_no_service.h"

#include <limits>

#include "app/models/document_format_error.h"

namespace zel::app {

namespace {

// Built outside the coroutine: gcc 12 mishandles braced temporaries there.
Value::Map counterValue(int64_t next) { return Value::Map{{QStringLiteral("next"), Value(next)}}; }
Value::Map claimValue(const QString& uid) { return Value::Map{{QStringLiteral("uid"), Value(uid)}}; }
Value::Map holderValue(const QString& rollNo) { return Value::Map{{QStringLiteral("rollNo"), Value(rollNo)}}; }

struct Issue {
  cloud::Firestore db;
  QString uid;
  std::optional<Value::Map> profile;
  QString (*format)(int64_t);
};

// The account's number: the one its holder record names when it has one (a profile made again
// keeps it), otherwise the counter's next.
QCoro::Task<QString> issueInTransaction(cloud::Transaction& tx, Issue issue) {
  const cloud::DocumentReference holder =
      issue.db.collection(QString::fromLatin1(RollNoService::kHolders)).doc(issue.uid);
  const cloud::DocumentSnapshot held = co_await tx.get(holder);
  const QString rollNoKey = QStringLiteral("rollNo");
  QString rollNo;
  if (held.exists() && held[rollNoKey].isString() && !held[rollNoKey].toString().isEmpty()) {
    rollNo = held[rollNoKey].toString();
  } else {
    const cloud::DocumentReference counter = issue.db.doc(QString::fromLatin1(RollNoService::kCounterPath));
    const cloud::DocumentSnapshot snap = co_await tx.get(counter);
    const QString key = QStringLiteral("next");
    const bool present = snap.exists() && snap.data().count(key) && !snap[key].isNull();
    int64_t number = 1;
    if (present) {
      const Value& next = snap[key];
      if (!next.isInt() || next.toInt() < 1 || next.toInt() == std::numeric_limits<int64_t>::max())
        throw DocumentFormatError(QStringLiteral("The roll-number counter does not hold a usable number: ") +
                                  next.debugString());
      number = next.toInt();
    }
    if (present) {
      tx.update(counter, counterValue(number + 1));
    } else {
      tx.set(counter, counterValue(2));
    }
    rollNo = issue.format(number);
    // The claim keeps the number this student's for good: no second profile can carry it; the
    // holder record keeps it this account's only one.
    tx.set(issue.db.collection(QString::fromLatin1(RollNoService::kClaims)).doc(rollNo), claimValue(issue.uid));
    tx.set(holder, holderValue(rollNo));
  }
  if (issue.profile) {
    Value::Map profile = *issue.profile;
    profile[rollNoKey] = Value(rollNo);
    tx.set(issue.db.collection(QStringLiteral("users")).doc(issue.uid), profile);
  }
  co_return rollNo;
}

}  // namespace

RollNoService::RollNoService() : RollNoService(cloud::Firestore()) {}
RollNoService::RollNoService(cloud::Firestore db) : db_(std::move(db)) {}

QString RollNoService::_format(int64_t number) {
  return QStringLiteral("SID") + QString::number(number).rightJustified(5, QLatin1Char('0'));
}

QCoro::Task<QString> RollNoService::_issue(QString uid, std::optional<Value::Map> profile) {
  Issue issue{db_, uid, std::move(profile), &RollNoService::_format};
  // Named locals, not temporaries inside the co_await: gcc 12 destroys those too early.
  std::function<QCoro::Task<QString>(cloud::Transaction&)> body = [issue](cloud::Transaction& tx) {
    return issueInTransaction(tx, issue);
  };
  QCoro::Task<QString> transaction = db_.runTransaction<QString>(std::move(body));
  co_return co_await std::move(transaction);
}

QCoro::Task<QString> RollNoService::nextRollNo(QString uid) {
  QCoro::Task<QString> run = _issue(std::move(uid), std::nullopt);
  co_return co_await std::move(run);
}

QCoro::Task<QString> RollNoService::issueToProfile(QString uid, Value::Map profile) {
  QCoro::Task<QString> run = _issue(std::move(uid), std::move(profile));
  co_return co_await std::move(run);
}

}  // namespace zel::app
