#pragma once
// Purchase orders of priced exams, keyed like the attempt: orders/{examId}_{uid}.
//
// A student reports the bank reference (UTR) of a UPI transfer; an administrator verifies or
// rejects it. Every change of state is a transaction whose refusals are thrown from inside it,
// so a refused change writes nothing and two administrators can never overwrite each other.
//
// One bank transfer pays for one exam: verifying an order claims its reference in the same
// transaction (utrClaims/{reference}, naming the order), and an order whose reference another
// verified order has claimed cannot be verified. Deleting a verified order gives its claim up.
//
// The administrator's actions can name what they saw of the order (its reference, its status);
// the transaction then refuses when the stored order is no longer that, so nobody verifies a
// reference they never read or deletes an access they did not know was granted.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>

#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "app/models/user_model.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

// The verified order that holds a bank reference.
struct UtrClaimHolder {
  QString orderId;
  QString studentName;
  QString examTitle;

  friend bool operator==(const UtrClaimHolder&, const UtrClaimHolder&) = default;
};

// What the verify dialog shows beside the order.
struct VerifyFacts {
  std::optional<int64_t> examPriceInr;          // nullopt: the exam no longer exists
  std::optional<UtrClaimHolder> claimedBy;      // another verified order holding the reference
};

class OrderService {
 public:
  // Over the default cloud app's database.
  OrderService();
  explicit OrderService(cloud::Firestore db);

  // Records the reference as a pending order; after a rejection, the same order goes back to
  // pending with the new reference (its creation time stays). A new order's exam title and
  // price are read in the transaction, so it states what the exam costs now, not what the
  // student's screen last showed. Throws AppException "Order already exists for this exam."
  // when an order that is not rejected exists, and "This exam is no longer available." when
  // the exam is gone.
  QCoro::Task<> submitUtr(ExamModel exam, UserModel student, QString utr);
  // pending → verified, claiming the reference. Throws AppException "Order not found.", the
  // not-pending sentence, the changed-reference sentence when seenUtr differs from the stored
  // one, the invalid-reference sentence, or the already-claimed sentence naming the order that
  // holds the reference.
  QCoro::Task<> verify(QString orderId, std::optional<QString> seenUtr = std::nullopt);
  // pending → rejected with the reason as the student's note (an empty reason stays empty).
  QCoro::Task<> reject(QString orderId, QString reason, std::optional<QString> seenUtr = std::nullopt);
  // Removes the order (a missing one is fine) and gives up its reference's claim. With
  // seenStatus, refuses with the changed-order sentence when the stored status is another.
  QCoro::Task<> delete_(QString orderId, std::optional<QString> seenStatus = std::nullopt);
  QCoro::Task<> remove(QString orderId) { return delete_(std::move(orderId)); }

  // The exam's current price and the verified order, if any, that already holds the order's
  // reference: read once, for the verify dialog (the transaction checks again).
  QCoro::Task<VerifyFacts> verifyFacts(OrderModel order);

  // The claim document's id for a reference: spaces dropped, letters upper-cased; nullopt when
  // what is left is not 1 to 64 letters and digits (such a reference cannot be verified).
  static std::optional<QString> utrClaimId(const QString& utr);

  // All orders, newest first, at most 200.
  Stream<QList<OrderModel>> watchAll() const;
  // One student's orders, newest first, all of them (the empty uid matches none in practice).
  Stream<QList<OrderModel>> watchMyOrders(const QString& uid) const;

  // Every paid order of the exam: verified and not a free grant, in document-id order, read
  // page by page however many there are (an exam's deletion names them before it goes ahead).
  QCoro::Task<QList<OrderModel>> paidOrdersForExam(QString examId) const;

  static constexpr int kListLimit = 200;

 private:
  cloud::CollectionReference orders_;
  cloud::CollectionReference claims_;
  cloud::CollectionReference exams_;
};

// The models of a query snapshot, in query order.
QList<OrderModel> ordersOf(const cloud::QuerySnapshot& snapshot);

}  // namespace zel::app
