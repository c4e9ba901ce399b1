#include "app/services/order_service.h"

#include <functional>

#include "app/core/constants.h"
#include "app/services/paged_query.h"
#include "platform/base/errors.h"

namespace zel::app {

using cloud::DocumentReference;
using cloud::DocumentSnapshot;
using cloud::Transaction;

namespace {

QString key(const char* k) { return QString::fromLatin1(k); }

// Named, never built inside a co_await operand: gcc 12 destroys temporaries there twice.
using TransactionBody = std::function<QCoro::Task<>(Transaction&)>;

bool statusIs(const DocumentSnapshot& snap, const char* status) {
  const Value& v = snap["status"];
  return v.isString() && v.toString() == QLatin1String(status);
}

// The transaction bodies are free coroutines taking their inputs by value: the frames then own
// copies that outlive any caller's temporaries.
QCoro::Task<> submitInTransaction(Transaction& tx, DocumentReference ref, Value::Map fresh, QString utr) {
  const DocumentSnapshot snap = co_await tx.get(ref);
  if (!snap.exists()) {
    tx.set(ref, fresh);
    co_return;
  }
  if (!statusIs(snap, OrderStatus::rejected)) throw AppException(QStringLiteral("Order already exists for this exam."));
  // The order keeps its creation time, and so its place in lists ordered by it.
  tx.update(ref, {{key("utr"), utr}, {key("status"), key(OrderStatus::pending)}, {key("note"), Value::deleteField()}});
}

QCoro::Task<> verifyInTransaction(Transaction& tx, DocumentReference ref) {
  const DocumentSnapshot snap = co_await tx.get(ref);
  if (!snap.exists()) throw AppException(QStringLiteral("Order not found."));
  if (!statusIs(snap, OrderStatus::pending))
    throw AppException(QStringLiteral(
        "This order is no longer pending — refresh and check the current UTR before verifying."));
  tx.update(ref, {{key("status"), key(OrderStatus::verified)},
                  {key("verifiedAt"), Value::serverTimestamp()},
                  {key("note"), Value::deleteField()}});
}

QCoro::Task<> rejectInTransaction(Transaction& tx, DocumentReference ref, QString reason) {
  const DocumentSnapshot snap = co_await tx.get(ref);
  if (!snap.exists()) throw AppException(QStringLiteral("Order not found."));
  if (!statusIs(snap, OrderStatus::pending))
    throw AppException(QStringLiteral("This order is no longer pending — refresh before rejecting."));
  tx.update(ref, {{key("status"), key(OrderStatus::rejected)}, {key("note"), reason}});
}

}  // namespace

QList<OrderModel> ordersOf(const cloud::QuerySnapshot& snapshot) {
  QList<OrderModel> out;
  out.reserve(static_cast<qsizetype>(snapshot.size()));
  for (const auto& doc : snapshot.docs()) out.append(OrderModel::fromDoc(doc.id(), doc.data()));
  return out;
}

OrderService::OrderService() : OrderService(cloud::Firestore()) {}

OrderService::OrderService(cloud::Firestore db) : orders_(db.collection(QStringLiteral("orders"))) {}

QCoro::Task<> OrderService::submitUtr(ExamModel exam, UserModel student, QString utr) {
  const DocumentReference ref = orders_.doc(C::attemptId(exam.id, student.id));
  const Value::Map fresh{
      {key("examId"), exam.id},
      {key("studentId"), student.id},
      {key("studentName"), student.name},
      {key("examTitle"), exam.title},
      {key("amountInr"), exam.priceInr},
      {key("utr"), utr},
      {key("status"), key(OrderStatus::pending)},
      {key("createdAt"), Value::serverTimestamp()},
  };
  TransactionBody body = [ref, fresh, utr](Transaction& tx) { return submitInTransaction(tx, ref, fresh, utr); };
  QCoro::Task<> run = orders_.firestore().runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<> OrderService::verify(QString orderId) {
  const DocumentReference ref = orders_.doc(orderId);
  TransactionBody body = [ref](Transaction& tx) { return verifyInTransaction(tx, ref); };
  QCoro::Task<> run = orders_.firestore().runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<> OrderService::reject(QString orderId, QString reason) {
  const DocumentReference ref = orders_.doc(orderId);
  TransactionBody body = [ref, reason](Transaction& tx) { return rejectInTransaction(tx, ref, reason); };
  QCoro::Task<> run = orders_.firestore().runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<> OrderService::delete_(QString orderId) {
  const DocumentReference ref = orders_.doc(orderId);
  co_await ref.delete_();
}

Stream<QList<OrderModel>> OrderService::watchAll() const {
  return orders_.orderBy(QStringLiteral("createdAt"), true).limit(kListLimit).snapshots().map(&ordersOf);
}

Stream<QList<OrderModel>> OrderService::watchMyOrders(const QString& uid) const {
  return orders_.where(QStringLiteral("studentId"), uid)
      .orderBy(QStringLiteral("createdAt"), true)
      .limit(kListLimit)
      .snapshots()
      .map(&ordersOf);
}

QCoro::Task<QList<OrderModel>> OrderService::paidOrdersForExam(QString examId) const {
  PagedQuery walk(orders_.where(QStringLiteral("examId"), examId)
                      .where(QStringLiteral("status"), QString::fromLatin1(OrderStatus::verified))
                      .orderByDocumentId(),
                  PagedQuery::kDefaultScanSize);
  const std::vector<DocumentSnapshot> docs = co_await walk.rest();
  QList<OrderModel> paid;
  for (const DocumentSnapshot& doc : docs) {
    OrderModel order = OrderModel::fromDoc(doc.id(), doc.data());
    if (!order.isGrant()) paid << std::move(order);
  }
  co_return paid;
}

}  // namespace zel::app
