#pragma once
// Purchase orders of priced exams, keyed like the attempt: orders/{examId}_{uid}.
//
// A student reports the bank reference (UTR) of a UPI transfer; an administrator verifies or
// rejects it. Every change of state is a transaction whose refusals are thrown from inside it,
// so a refused change writes nothing and two administrators can never overwrite each other.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "app/models/user_model.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class OrderService {
 public:
  // Over the default cloud app's database.
  OrderService();
  explicit OrderService(cloud::Firestore db);

  // Records the reference as a pending order; after a rejection, the same order goes back to
  // pending with the new reference (its creation time stays). Throws AppException
  // "Order already exists for this exam." when an order that is not rejected exists.
  QCoro::Task<> submitUtr(ExamModel exam, UserModel student, QString utr);
  // pending → verified. Throws AppException "Order not found." or the not-pending sentence.
  QCoro::Task<> verify(QString orderId);
  // pending → rejected with the reason as the student's note (an empty reason stays empty).
  QCoro::Task<> reject(QString orderId, QString reason);
  // Removes the order without any check; a missing one is fine.
  QCoro::Task<> delete_(QString orderId);
  QCoro::Task<> remove(QString orderId) { return delete_(std::move(orderId)); }

  // All orders, newest first, at most 200.
  Stream<QList<OrderModel>> watchAll() const;
  // One student's orders, newest first, at most 200 (the empty uid matches none in practice).
  Stream<QList<OrderModel>> watchMyOrders(const QString& uid) const;

  // Every paid order of the exam: verified and not a free grant, in document-id order, read
  // page by page however many there are (an exam's deletion names them before it goes ahead).
  QCoro::Task<QList<OrderModel>> paidOrdersForExam(QString examId) const;

  static constexpr int kListLimit = 200;

 private:
  cloud::CollectionReference orders_;
};

// The models of a query snapshot, in query order.
QList<OrderModel> ordersOf(const cloud::QuerySnapshot& snapshot);

}  // namespace zel::app
