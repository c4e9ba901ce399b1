/*
 * Tests OrderService against the fixture's store. A student submits a payment reference (UTR) for
 * a paid exam, which creates a pending order with the id examId_studentId. Admins may verify or
 * reject only pending orders and may delete any order. Each test asserts that refusals leave the
 * stored document untouched, and concurrency tests create two tasks before awaiting either, so
 * both read before either commits. UtrClaimTest covers the claim document that verification writes
 * under the bare reference, so one transfer unlocks one order. It also covers actions that carry
 * the status or reference the admin saw, so that a changed order is refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "service_fixture.h"
#include "app/services/order_service.h"
#include "platform/base/errors.h"
#include "support/test_support.h"

namespace zel::test::admin {
namespace {

using app::ExamModel;
using app::OrderModel;
using app::OrderService;
using app::UserModel;

// The id is examId_studentId; the list and claim tests build ids the same way.
const QString kOrder = QStringLiteral("paid_stu1");
const char* const kNotPendingVerify =
    "This order is no longer pending — refresh and check the current UTR before verifying.";
const char* const kNotPendingReject = "This order is no longer pending — refresh before rejecting.";

class OrderServiceTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    seed("users/stu1", {{"name", "Asha"}, {"role", "student"}, {"isActive", true}});
    // The stored exam is the source of truth for price and title; the last test relies on this.
    seed("exams/paid", {{"title", "Paid Mock"}, {"status", "published"}, {"priceInr", 199}});
  }

  static ExamModel paidExam() {
    ExamModel e;
    e.id = QStringLiteral("paid");
    e.title = QStringLiteral("Paid Mock");
    e.priceInr = 199;
    e.status = QStringLiteral("published");
    return e;
  }
  static UserModel asha() {
    UserModel u;
    u.id = QStringLiteral("stu1");
    u.name = QStringLiteral("Asha");
    return u;
  }
  // An order of stu1 for "paid" in the given state; nullopt status: a document without one.
  Value::Map orderIn(std::optional<const char*> status) {
    Value::Map m{{"examId", "paid"},       {"studentId", "stu1"},   {"studentName", "Asha"},
                 {"examTitle", "Paid Mock"}, {"amountInr", 199},     {"utr", "111111111111"},
                 {"createdAt", Value(Timestamp{1700000000, 0})}};
    if (status) m["status"] = *status;
    // A rejected order carries a note so that later tests can check it is dropped.
    if (status && QLatin1String(*status) == QLatin1String("rejected")) m["note"] = "Reference not found";
    return m;
  }

  OrderService service;
};

TEST_F(OrderServiceTest, SubmitCreatesThePendingOrderWithExactlyItsKeys) {
  actAs("stu1");
  await(service.submitUtr(paidExam(), asha(), QStringLiteral("123456789012")));
  const auto doc = document("orders/" + kOrder);
  ASSERT_TRUE(doc.exists);
  ASSERT_TRUE(doc.field("createdAt").isTimestamp());
  // createdAt is copied from the document because it is set when written; comparing the whole map
  // rules out extra keys.
  Value::Map expected{{"examId", "paid"},   {"studentId", "stu1"},  {"studentName", "Asha"},
                      {"examTitle", "Paid Mock"}, {"amountInr", 199},  {"utr", "123456789012"},
                      {"status", "pending"}, {"createdAt", doc.field("createdAt")}};
  EXPECT_EQ(Value(doc.data), Value(expected));
  // The amount must be stored as an integer, not a double.
  EXPECT_TRUE(doc.field("amountInr").isInt());
}

// Every transition from every state: refusals write nothing, allowed changes end in the state given.
TEST_F(OrderServiceTest, StateMachine) {
  enum class Op { Submit, Verify, Reject };
  struct Case {
    const char* name;
    bool exists;
    std::optional<const char*> status;
    Op op;
    const char* refusal;   // "" when the change is allowed
    const char* endState;  // when allowed
  };
  // Rejected is the only existing state that accepts a new submission. An order with no status
  // blocks submitting like any existing order, yet counts as not pending for verify.
  const Case cases[] = {
      {"submit, no order", false, {}, Op::Submit, "", "pending"},
      {"submit over pending", true, "pending", Op::Submit, "Order already exists for this exam.", ""},
      {"submit over verified", true, "verified", Op::Submit, "Order already exists for this exam.", ""},
      {"submit over an order without status", true, std::nullopt, Op::Submit, "Order already exists for this exam.", ""},
      {"submit over rejected", true, "rejected", Op::Submit, "", "pending"},
      {"verify, no order", false, {}, Op::Verify, "Order not found.", ""},
      {"verify pending", true, "pending", Op::Verify, "", "verified"},
      {"verify verified", true, "verified", Op::Verify, kNotPendingVerify, ""},
      {"verify rejected", true, "rejected", Op::Verify, kNotPendingVerify, ""},
      {"verify without status", true, std::nullopt, Op::Verify, kNotPendingVerify, ""},
      {"reject, no order", false, {}, Op::Reject, "Order not found.", ""},
      {"reject pending", true, "pending", Op::Reject, "", "rejected"},
      {"reject verified", true, "verified", Op::Reject, kNotPendingReject, ""},
      {"reject rejected", true, "rejected", Op::Reject, kNotPendingReject, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no order, so a previous case's write cannot leak in.
    store->commit({{plugins::WriteOp::Delete, "orders/" + kOrder, {}, {}}}, {});
    if (c.exists) seed("orders/" + kOrder, orderIn(c.status));
    const auto before = document("orders/" + kOrder);
    // The lambda is invoked at once so that each branch can set its own acting user before the
    // task is created.
    QCoro::Task<> task = [&]() -> QCoro::Task<> {
      switch (c.op) {
        case Op::Submit:
          actAs("stu1");
          return service.submitUtr(paidExam(), asha(), QStringLiteral("999999999999"));
        case Op::Verify:
          actAs(kAdmin);
          return service.verify(kOrder);
        case Op::Reject:
          actAs(kAdmin);
          return service.reject(kOrder, QStringLiteral("No such transfer"));
      }
      return service.delete_(QString());
    }();
    // An empty sentence means the change went through; otherwise it holds the refusal text.
    const std::string refusal = sentenceOf(std::move(task));
    const auto after = document("orders/" + kOrder);
    if (*c.refusal) {
      EXPECT_EQ(refusal, c.refusal);
      EXPECT_EQ(after.exists, before.exists);
      // An unchanged updateTime shows that nothing was written at all, not even the same data
      // again.
      EXPECT_EQ(after.updateTime, before.updateTime);
      EXPECT_EQ(Value(after.data), Value(before.data));
    } else {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(after.field("status"), Value(c.endState));
    }
  }
}

TEST_F(OrderServiceTest, ResubmissionAfterRejectionKeepsTheOrderButNotTheNote) {
  seed("orders/" + kOrder, orderIn("rejected"));
  actAs("stu1");
  await(service.submitUtr(paidExam(), asha(), QStringLiteral("222222222222")));
  const auto doc = document("orders/" + kOrder);
  EXPECT_EQ(doc.field("status"), Value("pending"));
  EXPECT_EQ(doc.field("utr"), Value("222222222222"));
  EXPECT_FALSE(doc.has("note"));
  // The original createdAt (1700000000) survives the resubmission.
  EXPECT_EQ(doc.field("createdAt"), Value(Timestamp{1700000000, 0}));
}

TEST_F(OrderServiceTest, VerifyStampsTheTimeAndDropsTheNote_RejectStoresTheReasonAsGiven) {
  Value::Map pending = orderIn("pending");
  pending["note"] = "left over";
  seed("orders/" + kOrder, pending);
  await(service.verify(kOrder));
  auto doc = document("orders/" + kOrder);
  EXPECT_EQ(doc.field("status"), Value("verified"));
  EXPECT_TRUE(doc.field("verifiedAt").isTimestamp());
  EXPECT_FALSE(doc.has("note"));

  seed("orders/" + kOrder, orderIn("pending"));
  // An empty reason is stored as an empty string, not left out or set to null.
  await(service.reject(kOrder, QString()));
  doc = document("orders/" + kOrder);
  EXPECT_EQ(doc.field("status"), Value("rejected"));
  EXPECT_TRUE(doc.field("note").isString());
  EXPECT_EQ(doc.field("note"), Value(""));
  EXPECT_FALSE(doc.has("verifiedAt"));
}

// Two administrators act on the same pending order at the same moment: exactly one decision
// is written, the other is refused with the fresh state.
TEST_F(OrderServiceTest, ConcurrentDecisionsNeverBothWrite) {
  seed("orders/" + kOrder, orderIn("pending"));
  OrderService second;
  // Tasks start at once: both read the pending order before either commits.
  QCoro::Task<> verifying = service.verify(kOrder);
  QCoro::Task<> rejecting = second.reject(kOrder, QStringLiteral("duplicate"));
  const std::string first = sentenceOf(std::move(verifying));
  const std::string other = sentenceOf(std::move(rejecting));
  // Two commits reached the store: the race really took place, and the loser's was refused.
  EXPECT_EQ(backend->commits.size(), 2u);
  const auto doc = document("orders/" + kOrder);
  // Either decision may win; the test checks that the loser got the refusal matching its own
  // action.
  const bool verified = doc.field("status") == Value("verified");
  if (verified) {
    EXPECT_EQ(first, "");
    EXPECT_EQ(other, kNotPendingReject);
    EXPECT_FALSE(doc.has("note"));
  } else {
    EXPECT_EQ(doc.field("status"), Value("rejected"));
    EXPECT_EQ(other, "");
    EXPECT_EQ(first, kNotPendingVerify);
  }
}

TEST_F(OrderServiceTest, DeleteRemovesAnyOrderAndAcceptsAMissingOne) {
  seed("orders/" + kOrder, orderIn("verified"));
  await(service.delete_(kOrder));
  EXPECT_FALSE(exists("orders/" + kOrder));
  EXPECT_NO_THROW(await(service.delete_(QStringLiteral("nothing_here"))));
}

TEST_F(OrderServiceTest, ListsAreNewestFirstCappedAndFilteredByStudent) {
  std::vector<std::pair<QString, Value::Map>> docs;
  // Even i belongs to stu2 and odd i to stu1. The newest 200 run from i=204 down to i=5. The stu1
  // orders are the odd i from 1 to 203, which is 102, under the cap.
  for (int i = 0; i < 205; ++i) {
    const QString uid = i % 2 ? QStringLiteral("stu1") : QStringLiteral("stu2");
    docs.push_back({QStringLiteral("orders/e%1_%2").arg(i).arg(uid),
                    {{"examId", QStringLiteral("e%1").arg(i)},
                     {"studentId", uid},
                     {"status", "pending"},
                     {"createdAt", Value(Timestamp{1700000000 + i, 0})}}});
  }
  // The document has no createdAt, so it must not appear in either list.
  docs.push_back({"orders/x_nobody", {{"examId", "x"}, {"studentId", "nobody"}}});  // no createdAt: not listed
  seedAll(docs);

  const QList<OrderModel> all = await(service.watchAll().first());
  ASSERT_EQ(all.size(), 200);
  EXPECT_EQ(all.front().id, "e204_stu2");
  EXPECT_EQ(all.back().id, "e5_stu1");

  const QList<OrderModel> mine = await(service.watchMyOrders(QStringLiteral("stu1")).first());
  ASSERT_EQ(mine.size(), 102);
  EXPECT_EQ(mine.front().id, "e203_stu1");
  for (const auto& o : mine) EXPECT_TRUE(o.id.endsWith("_stu1"));

  // An empty student id yields an empty list.
  EXPECT_TRUE(await(service.watchMyOrders(QString()).first()).isEmpty());
}

TEST_F(OrderServiceTest, ListsFollowChanges) {
  seed("orders/" + kOrder, orderIn("pending"));
  std::vector<QList<OrderModel>> seen;
  Subscription sub = service.watchAll().listen([&](const QList<OrderModel>& l) { seen.push_back(l); });
  // The first emission is the current snapshot; later ones follow each change.
  ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
  await(service.verify(kOrder));
  ASSERT_TRUE(runUntil([&] { return !seen.empty() && seen.back().size() == 1 && seen.back()[0].status == "verified"; }));
  sub.cancel();
}


// ---- one transfer, one exam ------------------------------------------------------------------

const char* const kNotPendingVerifyChanged =
    "This order's UTR has changed — refresh and check the current UTR before verifying.";
const char* const kChanged = "This order has changed since you opened it — refresh and check it again.";

class UtrClaimTest : public OrderServiceTest {
 protected:
  void SetUp() override {
    OrderServiceTest::SetUp();
    seed("users/stu2", {{"name", "Ravi"}, {"role", "student"}, {"isActive", true}});
  }
  // A pending order of `uid` for "paid" carrying `utr`.
  void pendingOrder(const QString& uid, const QString& name, const QString& utr) {
    Value::Map m = orderIn("pending");
    m["studentId"] = uid;
    m["studentName"] = name;
    m["utr"] = utr;
    seed("orders/paid_" + uid, m);
  }
};

TEST_F(UtrClaimTest, AReferenceUnlocksOneOrderOnly) {
  pendingOrder("stu1", "Asha", "401234567890");
  // The claim key has the spaces removed, so this reference collides with the first; the refusal
  // quotes it as stored, spaces included.
  pendingOrder("stu2", "Ravi", " 4012 3456 7890");  // the same transfer, typed differently
  await(service.verify("paid_stu1"));
  const auto claim = document("utrClaims/401234567890");
  ASSERT_TRUE(claim.exists);
  EXPECT_EQ(claim.field("orderId"), Value("paid_stu1"));
  EXPECT_EQ(claim.field("studentId"), Value("stu1"));
  EXPECT_TRUE(claim.field("claimedAt").isTimestamp());

  // The dialog learns who holds it before asking; the transaction refuses even without it.
  OrderModel second = OrderModel::fromDoc("paid_stu2", *storedMap("orders/paid_stu2"));
  // verifyFacts lets the dialog show who holds the reference and the current price before verify
  // is attempted.
  const app::VerifyFacts facts = await(service.verifyFacts(second));
  ASSERT_TRUE(facts.claimedBy);
  EXPECT_EQ(*facts.claimedBy, (app::UtrClaimHolder{"paid_stu1", "Asha", "Paid Mock"}));
  EXPECT_EQ(facts.examPriceInr, 199);
  const auto before = document("orders/paid_stu2");
  EXPECT_EQ(sentenceOf(service.verify("paid_stu2")),
            "UTR  4012 3456 7890 already unlocked Asha's order for \"Paid Mock\" (order paid_stu1). One bank "
            "transfer pays for one exam — reject this order.");
  EXPECT_EQ(document("orders/paid_stu2").updateTime, before.updateTime);

  // Deleting the verified order gives the reference up: the same transfer may now pay for
  // the other order (say the first was entered by mistake).
  await(service.delete_("paid_stu1", QStringLiteral("verified")));
  EXPECT_FALSE(exists("utrClaims/401234567890"));
  EXPECT_FALSE(await(service.verifyFacts(second)).claimedBy);
  await(service.verify("paid_stu2"));
  EXPECT_EQ(document("utrClaims/401234567890").field("orderId"), Value("paid_stu2"));
}

// Two administrators verify two orders with the same reference at the same moment: one wins.
TEST_F(UtrClaimTest, ConcurrentVerificationsOfOneReferenceClaimItOnce) {
  pendingOrder("stu1", "Asha", "555555555555");
  pendingOrder("stu2", "Ravi", "555555555555");
  OrderService second;
  QCoro::Task<> a = service.verify("paid_stu1");
  QCoro::Task<> b = second.verify("paid_stu2");
  const std::string first = sentenceOf(std::move(a));
  const std::string other = sentenceOf(std::move(b));
  int verified = 0;
  for (const char* id : {"orders/paid_stu1", "orders/paid_stu2"})
    verified += document(id).field("status") == Value("verified");
  EXPECT_EQ(verified, 1);
  // Exactly one of the two verifications succeeds.
  EXPECT_NE(first.empty(), other.empty());
  EXPECT_NE((first + other).find("already unlocked"), std::string::npos);
}

// A claim left behind by an order that no longer holds the reference does not block.
TEST_F(UtrClaimTest, AStaleClaimIsTakenOver) {
  pendingOrder("stu2", "Ravi", "777777777777");
  // The claim points to an order that is missing, so it no longer holds the reference.
  seed("utrClaims/777777777777", {{"orderId", "paid_stu1"}});  // that order does not exist
  await(service.verify("paid_stu2"));
  EXPECT_EQ(document("utrClaims/777777777777").field("orderId"), Value("paid_stu2"));
}

TEST_F(UtrClaimTest, ActionsRefuseAnOrderThatChangedSinceItWasSeen) {
  struct Case {
    const char* name;
    const char* stored;  // the order's status now
    const char* utr;     // and reference
    std::function<QCoro::Task<>(OrderService&)> act;
    const char* refusal;
  };
  // verify and reject take the reference the admin saw, and delete takes the status seen. "12/34"
  // is refused as an impossible bank reference. Refused cases must leave the order both present
  // and unwritten.
  const Case cases[] = {
      {"verify a reference never seen", "pending", "222222222222",
       [](OrderService& s) { return s.verify(kOrder, QStringLiteral("111111111111")); }, kNotPendingVerifyChanged},
      {"reject a reference never seen", "pending", "222222222222",
       [](OrderService& s) { return s.reject(kOrder, {}, QStringLiteral("111111111111")); },
       "This order's UTR has changed — refresh before rejecting."},
      {"delete a rejected order that is pending again", "pending", "222222222222",
       [](OrderService& s) { return s.delete_(kOrder, QStringLiteral("rejected")); }, kChanged},
      {"delete a pending order another admin verified", "verified", "111111111111",
       [](OrderService& s) { return s.delete_(kOrder, QStringLiteral("pending")); }, kChanged},
      {"a reference that cannot be a bank's", "pending", "12/34",
       [](OrderService& s) { return s.verify(kOrder); },
       "This UTR is not a valid bank reference — reject the order so that the student can submit the right one."},
      {"verify what was seen", "pending", "111111111111",
       [](OrderService& s) { return s.verify(kOrder, QStringLiteral("111111111111")); }, ""},
      {"delete what was seen", "verified", "111111111111",
       [](OrderService& s) { return s.delete_(kOrder, QStringLiteral("verified")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map order = orderIn(c.stored);
    order["utr"] = c.utr;
    seed("orders/" + kOrder, order);
    const auto before = document("orders/" + kOrder);
    EXPECT_EQ(sentenceOf(c.act(service)), c.refusal);
    if (*c.refusal) {
      EXPECT_EQ(document("orders/" + kOrder).updateTime, before.updateTime);
      EXPECT_TRUE(exists("orders/" + kOrder));
    }
  }
  // Deleting what is already gone is not a change the administrator missed.
  EXPECT_EQ(sentenceOf(service.delete_(QStringLiteral("paid_nobody"), QStringLiteral("pending"))), "");
}

// The order states what the exam costs when the student reports, not what their page showed.
TEST_F(OrderServiceTest, SubmitTakesTheExamsCurrentTitleAndPrice) {
  ExamModel stale = paidExam();
  stale.title = QStringLiteral("Old title");
  stale.priceInr = 99;
  actAs("stu1");
  await(service.submitUtr(stale, asha(), QStringLiteral("123456789012")));
  // The amount and title come from the stored exam, not from the stale model passed in.
  EXPECT_EQ(document("orders/" + kOrder).field("amountInr"), Value(199));
  EXPECT_EQ(document("orders/" + kOrder).field("examTitle"), Value("Paid Mock"));

  store->commit({{plugins::WriteOp::Delete, "exams/paid", {}, {}}, {plugins::WriteOp::Delete, "orders/" + kOrder, {}, {}}},
                {});
  // (A student may not read a missing exam at all; the store refuses before the service can.)
  actAs(kAdmin);
  EXPECT_EQ(sentenceOf(service.submitUtr(stale, asha(), QStringLiteral("123456789012"))),
            "This exam is no longer available.");
  EXPECT_FALSE(exists("orders/" + kOrder));
}

}  // namespace
}  // namespace zel::test::admin
