/*
 * Manages payment orders in "orders" and, in "utrClaims", one document per normalised bank
 * reference (UTR) recording which order it unlocked. submitUtr, verify, reject and delete_ each
 * wrap a free coroutine in a TransactionBody and run it as a Firestore transaction that reads
 * before it writes and re-checks the status and the UTR the admin saw, so a stale screen ends in
 * AppException instead of an overwrite. verify writes the claim in the same transaction that marks
 * the order verified; delete_ removes a claim only while it still names that order. verifyFacts
 * reads the same facts outside a transaction for display.
 */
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

// A missing or non-text status never matches.
bool statusIs(const DocumentSnapshot& snap, const char* status) {
  const Value& v = snap["status"];
  return v.isString() && v.toString() == QLatin1String(status);
}

const QString& notPendingVerify() {
  static const QString sentence =
      QStringLiteral("This order is no longer pending — refresh and check the current UTR before verifying.");
  return sentence;
}

// Missing or non-text fields read as an empty string, which callers treat as no value.
QString text(const DocumentSnapshot& snap, const char* k) {
  const Value& v = snap[k];
  return v.isString() ? v.toString() : QString();
}

// The transaction bodies are free coroutines taking their inputs by value: the frames then own
// copies that outlive any caller's temporaries.
QCoro::Task<> submitInTransaction(Transaction& tx, DocumentReference ref, DocumentReference examRef, Value::Map fresh,
                                  QString utr) {
  // Both reads come before any write, as Firestore transactions require.
  const DocumentSnapshot exam = co_await tx.get(examRef);
  const DocumentSnapshot snap = co_await tx.get(ref);
  if (!exam.exists()) throw AppException(QStringLiteral("This exam is no longer available."));
  // What the exam costs and is called now: the student's page may have been open for a while.
  const ExamModel current = ExamModel::fromDoc(exam.id(), exam.data());
  // A new order takes the exam's current title and price, replacing those from the caller's
  // possibly stale ExamModel.
  if (!snap.exists()) {
    fresh[key("examTitle")] = current.title;
    fresh[key("amountInr")] = current.priceInr;
    tx.set(ref, fresh);
    co_return;
  }
  // An existing order may only be resubmitted after a rejection; a pending or verified one ends
  // here with an error.
  if (!statusIs(snap, OrderStatus::rejected)) throw AppException(QStringLiteral("Order already exists for this exam."));
  // The order keeps its creation time, and so its place in lists ordered by it.
  tx.update(ref, {{key("utr"), utr}, {key("status"), key(OrderStatus::pending)}, {key("note"), Value::deleteField()}});
}

// A claim held by another order counts only while that order is verified with the same
// reference; a claim left by an order since deleted or changed is taken over.
QCoro::Task<std::optional<UtrClaimHolder>> claimHolder(Transaction& tx, cloud::Firestore db, DocumentSnapshot claim,
                                                        QString orderId, QString claimId) {
  if (!claim.exists()) co_return std::nullopt;
  const QString holderId = text(claim, "orderId");
  if (holderId == orderId) co_return std::nullopt;
  // An empty id or one containing '/' cannot name one order document, so the claim is treated as
  // free.
  if (holderId.isEmpty() || holderId.contains(QLatin1Char('/'))) co_return std::nullopt;
  const DocumentReference holderRef = db.collection(key("orders")).doc(holderId);
  const DocumentSnapshot holder = co_await tx.get(holderRef);
  if (!holder.exists() || !statusIs(holder, OrderStatus::verified)) co_return std::nullopt;
  // The holder's current UTR must still normalise to this claim's id: if order X was verified with
  // "ab 12" (claim AB12) and its utr later became "CD34", the claim is taken over.
  if (OrderService::utrClaimId(text(holder, "utr")) != claimId) co_return std::nullopt;
  co_return UtrClaimHolder{holderId, text(holder, "studentName"), text(holder, "examTitle")};
}

QString claimedSentence(const QString& utr, const UtrClaimHolder& holder) {
  // Arguments fill %1 to %4 in order: UTR, student name, exam title, order id.
  return QStringLiteral("UTR %1 already unlocked %2's order for \"%3\" (order %4). One bank transfer pays for one "
                        "exam — reject this order.")
      .arg(utr, holder.studentName, holder.examTitle, holder.orderId);
}

QCoro::Task<> verifyInTransaction(Transaction& tx, DocumentReference ref, cloud::CollectionReference claims,
                                  std::optional<QString> seenUtr) {
  const DocumentSnapshot snap = co_await tx.get(ref);
  if (!snap.exists()) throw AppException(QStringLiteral("Order not found."));
  if (!statusIs(snap, OrderStatus::pending)) throw AppException(notPendingVerify());
  const QString utr = text(snap, "utr");
  // Without seenUtr this check is skipped; with it, a UTR changed since the admin's screen loaded
  // stops the verification.
  if (seenUtr && *seenUtr != utr)
    throw AppException(
        QStringLiteral("This order's UTR has changed — refresh and check the current UTR before verifying."));
  const std::optional<QString> claimId = OrderService::utrClaimId(utr);
  // E.g. "AB-12" has a non-alphanumeric character and yields no claim id, so the order cannot be
  // verified.
  if (!claimId)
    throw AppException(QStringLiteral(
        "This UTR is not a valid bank reference — reject the order so that the student can submit the right one."));
  const DocumentReference claimRef = claims.doc(*claimId);
  const DocumentSnapshot claim = co_await tx.get(claimRef);
  const QString orderId = ref.id();
  // Held in a named task before the co_await, following the rule for the transaction bodies.
  QCoro::Task<std::optional<UtrClaimHolder>> holding = claimHolder(tx, claims.firestore(), claim, orderId, *claimId);
  const std::optional<UtrClaimHolder> holder = co_await std::move(holding);
  if (holder) throw AppException(claimedSentence(utr, *holder));
  // The status change and the claim write commit together or not at all, so no verified order
  // exists without its claim.
  tx.update(ref, {{key("status"), key(OrderStatus::verified)},
                  {key("verifiedAt"), Value::serverTimestamp()},
                  {key("note"), Value::deleteField()}});
  // set replaces any stale claim left by a deleted or changed order, which claimHolder has already
  // ruled out as a holder.
  tx.set(claimRef, {{key("orderId"), ref.id()},
                    {key("examId"), snap["examId"]},
                    {key("studentId"), snap["studentId"]},
                    {key("utr"), utr},
                    {key("claimedAt"), Value::serverTimestamp()}});
}

QCoro::Task<> rejectInTransaction(Transaction& tx, DocumentReference ref, QString reason,
                                  std::optional<QString> seenUtr) {
  const DocumentSnapshot snap = co_await tx.get(ref);
  if (!snap.exists()) throw AppException(QStringLiteral("Order not found."));
  if (!statusIs(snap, OrderStatus::pending))
    throw AppException(QStringLiteral("This order is no longer pending — refresh before rejecting."));
  if (seenUtr && *seenUtr != text(snap, "utr"))
    throw AppException(QStringLiteral("This order's UTR has changed — refresh before rejecting."));
  // The reason is stored as note; a later resubmission or verification deletes it.
  tx.update(ref, {{key("status"), key(OrderStatus::rejected)}, {key("note"), reason}});
}

QCoro::Task<> deleteInTransaction(Transaction& tx, DocumentReference ref, cloud::CollectionReference claims,
                                  std::optional<QString> seenStatus) {
  const DocumentSnapshot snap = co_await tx.get(ref);
  // A missing order is treated as already deleted: no error, nothing written.
  if (!snap.exists()) co_return;
  // seenStatus is compared as text: an admin who opened a pending order that is now verified gets
  // this error.
  if (seenStatus && !statusIs(snap, seenStatus->toUtf8().constData()))
    throw AppException(QStringLiteral("This order has changed since you opened it — refresh and check it again."));
  // A deleted payment frees its reference: the student may report the same transfer again.
  std::optional<DocumentReference> claimRef;
  if (const auto claimId = OrderService::utrClaimId(text(snap, "utr"))) {
    const DocumentReference candidate = claims.doc(*claimId);
    const DocumentSnapshot claim = co_await tx.get(candidate);
    // A claim naming another order with the same UTR is left in place.
    if (claim.exists() && text(claim, "orderId") == ref.id()) claimRef = candidate;
  }
  // The claim read above happens before these deletes, keeping reads ahead of writes.
  tx.delete_(ref);
  if (claimRef) tx.delete_(*claimRef);
}

}  // namespace

QList<OrderModel> ordersOf(const cloud::QuerySnapshot& snapshot) {
  QList<OrderModel> out;
  out.reserve(static_cast<qsizetype>(snapshot.size()));
  for (const auto& doc : snapshot.docs()) out.append(OrderModel::fromDoc(doc.id(), doc.data()));
  return out;
}

OrderService::OrderService() : OrderService(cloud::Firestore()) {}

OrderService::OrderService(cloud::Firestore db)
    : orders_(db.collection(QStringLiteral("orders"))),
      claims_(db.collection(QStringLiteral("utrClaims"))),
      exams_(db.collection(QStringLiteral("exams"))) {}

// Drops whitespace and upper-cases ASCII letters: " ab 12cd " gives "AB12CD". Any other character
// (e.g. "-" or "é") gives none, as does a result that is empty or over 64 characters.
std::optional<QString> OrderService::utrClaimId(const QString& utr) {
  QString id;
  id.reserve(utr.size());
  for (const QChar c : utr) {
    if (c.isSpace()) continue;
    const char16_t u = c.unicode();
    const bool digit = u >= '0' && u <= '9';
    const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!digit && !letter) return std::nullopt;
    id.append(c.toUpper());
  }
  if (id.isEmpty() || id.size() > 64) return std::nullopt;
  return id;
}

QCoro::Task<> OrderService::submitUtr(ExamModel exam, UserModel student, QString utr) {
  // The document id is derived from the exam and student ids; submitInTransaction treats an
  // existing document there as an earlier order for this exam.
  const DocumentReference ref = orders_.doc(C::attemptId(exam.id, student.id));
  // createdAt is used only when the transaction creates the order; a resubmission keeps the stored
  // one.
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
  const DocumentReference examRef = exams_.doc(exam.id);
  // Captures by value, so the body owns copies of these locals for as long as it is kept.
  TransactionBody body = [ref, examRef, fresh, utr](Transaction& tx) {
    return submitInTransaction(tx, ref, examRef, fresh, utr);
  };
  QCoro::Task<> run = orders_.firestore().runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<> OrderService::verify(QString orderId, std::optional<QString> seenUtr) {
  const DocumentReference ref = orders_.doc(orderId);
  // A local copy lets the lambda capture the collection by value rather than through this.
  const cloud::CollectionReference claims = claims_;
  TransactionBody body = [ref, claims, seenUtr](Transaction& tx) {
    return verifyInTransaction(tx, ref, claims, seenUtr);
  };
  QCoro::Task<> run = orders_.firestore().runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<> OrderService::reject(QString orderId, QString reason, std::optional<QString> seenUtr) {
  const DocumentReference ref = orders_.doc(orderId);
  TransactionBody body = [ref, reason, seenUtr](Transaction& tx) {
    return rejectInTransaction(tx, ref, reason, seenUtr);
  };
  QCoro::Task<> run = orders_.firestore().runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<> OrderService::delete_(QString orderId, std::optional<QString> seenStatus) {
  const DocumentReference ref = orders_.doc(orderId);
  const cloud::CollectionReference claims = claims_;
  TransactionBody body = [ref, claims, seenStatus](Transaction& tx) {
    return deleteInTransaction(tx, ref, claims, seenStatus);
  };
  QCoro::Task<> run = orders_.firestore().runTransaction<void>(std::move(body));
  co_await std::move(run);
}

QCoro::Task<VerifyFacts> OrderService::verifyFacts(OrderModel order) {
  VerifyFacts facts;
  // An empty examId or one with '/' is skipped, leaving examPriceInr at its default.
  if (!order.examId.isEmpty() && !order.examId.contains(QLatin1Char('/'))) {
    const DocumentReference examRef = exams_.doc(order.examId);
    const DocumentSnapshot exam = co_await examRef.get();
    if (exam.exists()) facts.examPriceInr = ExamModel::fromDoc(exam.id(), exam.data()).priceInr;
  }
  const std::optional<QString> claimId = utrClaimId(order.utr);
  // With an unusable UTR the facts carry only the price.
  if (!claimId) co_return facts;
  const DocumentReference claimRef = claims_.doc(*claimId);
  const DocumentSnapshot claim = co_await claimRef.get();
  const Value& holderId = claim["orderId"];
  // The holder tests match claimHolder's: missing, self, empty or '/'-containing ids mean no
  // holder.
  if (!claim.exists() || !holderId.isString() || holderId.toString() == order.id ||
      holderId.toString().isEmpty() || holderId.toString().contains(QLatin1Char('/')))
    co_return facts;
  const DocumentReference holderRef = orders_.doc(holderId.toString());
  const DocumentSnapshot holder = co_await holderRef.get();
  // These are the same checks as in verifyInTransaction but without a transaction, so they hold
  // only for the moment of reading.
  if (holder.exists() && statusIs(holder, OrderStatus::verified) && utrClaimId(text(holder, "utr")) == claimId)
    facts.claimedBy = UtrClaimHolder{holder.id(), text(holder, "studentName"), text(holder, "examTitle")};
  co_return facts;
}

Stream<QList<OrderModel>> OrderService::watchAll() const {
  // Capped at kListLimit documents.
  return orders_.orderBy(QStringLiteral("createdAt"), true).limit(kListLimit).snapshots().map(&ordersOf);
}

Stream<QList<OrderModel>> OrderService::watchMyOrders(const QString& uid) const {
  // A student's own orders are few, and every one of them must be found (the exam page looks
  // for the order of its exam here), so this list has no limit.
  return orders_.where(QStringLiteral("studentId"), uid)
      .orderBy(QStringLiteral("createdAt"), true)
      .snapshots()
      .map(&ordersOf);
}

QCoro::Task<QList<OrderModel>> OrderService::paidOrdersForExam(QString examId) const {
  // Walks the exam's verified orders in document-id order, kDefaultScanSize documents at a time;
  // rest() awaits all remaining documents.
  PagedQuery walk(orders_.where(QStringLiteral("examId"), examId)
                      .where(QStringLiteral("status"), QString::fromLatin1(OrderStatus::verified))
                      .orderByDocumentId(),
                  PagedQuery::kDefaultScanSize);
  const std::vector<DocumentSnapshot> docs = co_await walk.rest();
  QList<OrderModel> paid;
  for (const DocumentSnapshot& doc : docs) {
    OrderModel order = OrderModel::fromDoc(doc.id(), doc.data());
    // Grant orders are verified too but are left out, so only paid orders are returned.
    if (!order.isGrant()) paid << std::move(order);
  }
  co_return paid;
}

}  // namespace zel::app
