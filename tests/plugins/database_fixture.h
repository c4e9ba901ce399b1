#pragma once
// A small school for the database tests: an admin, three students, exams in every state that
// matters to the rules, attempts, orders, settings. Shared by the rules unit tests (in memory)
// and the plug-in tests (through the channel into a real store), so both judge the same cases.
#include <QString>
#include <vector>

#include "platform/base/value.h"
#include "platform/plugins/database_backend.h"

namespace zel::test::db {

using plugins::WriteOp;
using plugins::WriteSpec;

inline Timestamp daysFrom(Timestamp t, int days) {
  return Timestamp{t.seconds + int64_t(days) * 86400, t.nanos};
}

struct Seed {
  QString path;
  Value::Map data;
};

// The documents every test starts from. `now` anchors the exam schedules.
inline std::vector<Seed> seeds(Timestamp now) {
  const Value st = Value(Timestamp{1700000000, 0});
  const Value past = Value(daysFrom(now, -1));
  const Value future = Value(daysFrom(now, 1));
  return {
      {"users/admin1", {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}}},
      {"users/stu1",
       {{"name", "Asha"}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00001"}, {"createdAt", st}}},
      {"users/stu2", {{"name", "Ravi"}, {"role", "student"}, {"isActive", false}, {"rollNo", "SID00002"}}},
      {"users/stu4", {{"name", "Mina"}, {"role", "student"}, {"isActive", true}}},  // no roll number yet
      {"users/stu1/sessions/s1", {{"device", "Windows 11"}, {"at", st}}},
      {"users/stu2/sessions/s1", {{"device", "Windows 10"}, {"at", st}}},
      {"blocked/stu2", {{"blockedAt", st}}},
      {"blocked/stu5", {{"blockedAt", st}}},  // blocked, and the profile since deleted
      {"counters/usersRollNo", {{"next", 7}}},
      {"settings/app", {{"upiId", "school@upi"}, {"upiName", "Zelvano"}}},
      {"settings/appMeta", {{"latestVersion", "1.0.0"}}},
      {"settings/secret", {{"x", 1}}},
      // Exams: "pub" published and free; "open" published, free, without attempts; "draft";
      // "held" holds results back; "taken" was unpublished after stu1 sat it; "paid" is priced;
      // "soon" opens tomorrow; "over" closed yesterday.
      {"exams/pub", {{"title", "Pub"}, {"status", "published"}, {"resultMode", "immediate"}, {"attemptCount", 1}}},
      {"exams/open", {{"title", "Open"}, {"status", "published"}, {"priceInr", 0}, {"scheduleStart", past}, {"scheduleEnd", future}}},
      {"exams/draft", {{"title", "Draft"}, {"status", "draft"}}},
      {"exams/held",
       {{"title", "Held"}, {"status", "published"}, {"resultMode", "after_publish"}, {"resultsPublished", false}}},
      {"exams/taken", {{"title", "Taken"}, {"status", "draft"}}},
      {"exams/paid", {{"title", "Paid"}, {"status", "published"}, {"priceInr", 199}}},
      {"exams/soon", {{"title", "Soon"}, {"status", "published"}, {"scheduleStart", future}}},
      {"exams/over", {{"title", "Over"}, {"status", "published"}, {"scheduleEnd", past}}},
      {"exams/pub/questions/q1", {{"order", 0}, {"text", "2+2?"}}},
      {"exams/pub/keys/q1", {{"correct", Value::List{"a"}}}},
      {"exams/draft/questions/q1", {{"order", 0}, {"text", "?"}}},
      {"exams/held/keys/q1", {{"correct", Value::List{"b"}}}},
      {"exams/taken/keys/q1", {{"correct", Value::List{"c"}}}},
      {"attempts/pub_stu1",
       {{"examId", "pub"},
        {"studentId", "stu1"},
        {"status", "in_progress"},
        {"startedAt", st},
        {"answers", Value::Map{}},
        {"markedForReview", Value::List{}},
        {"violationCount", 1},
        {"violations", Value::List{Value(Value::Map{{"type", "LEFT_APP"}, {"at", "2025-01-01T10:00:00.000Z"}})}},
        {"autoSubmitted", false}}},
      {"attempts/held_stu1", {{"examId", "held"}, {"studentId", "stu1"}, {"status", "submitted"}, {"answers", Value::Map{}}}},
      {"attempts/taken_stu1", {{"examId", "taken"}, {"studentId", "stu1"}, {"status", "submitted"}}},
      {"attempts/pub_stu2", {{"examId", "pub"}, {"studentId", "stu2"}, {"status", "in_progress"}}},
      {"orders/paid_stu1",
       {{"examId", "paid"}, {"studentId", "stu1"}, {"status", "rejected"}, {"utr", "111111111111"}, {"note", "wrong"}, {"amountInr", 199}}},
      {"orders/paid_stu4", {{"examId", "paid"}, {"studentId", "stu4"}, {"status", "pending"}, {"utr", "222222222222"}}},
      {"orders/paid_stu2", {{"examId", "paid"}, {"studentId", "stu2"}, {"status", "verified"}, {"utr", "333333333333"}}},
  };
}

inline WriteSpec set(const QString& path, Value::Map data) { return {WriteOp::Set, path, std::move(data), {}}; }
inline WriteSpec merge(const QString& path, Value::Map data) { return {WriteOp::Merge, path, std::move(data), {}}; }
inline WriteSpec update(const QString& path, Value::Map data) { return {WriteOp::Update, path, std::move(data), {}}; }
inline WriteSpec remove(const QString& path) { return {WriteOp::Delete, path, {}, {}}; }

inline const Value& serverTime() {
  static const Value v = Value::serverTimestamp();
  return v;
}

// The attempt document a student's start writes.
inline Value::Map newAttempt(const QString& examId, const QString& uid) {
  return {{"examId", examId},          {"studentId", uid},        {"studentName", "S"},
          {"status", "in_progress"},   {"startedAt", serverTime()}, {"questionOrder", Value::List{"q1"}},
          {"optionOrders", Value::Map{}}, {"answers", Value::Map{}},  {"markedForReview", Value::List{}},
          {"violationCount", 0},       {"violations", Value::List{}}, {"autoSubmitted", false}};
}

inline Value::Map with(Value::Map m, const QString& key, Value v) {
  if (v.type() == Value::Type::Delete) {
    m.erase(key);
  } else {
    m[key] = std::move(v);
  }
  return m;
}

struct WriteCase {
  const char* name;
  QString uid;
  std::vector<WriteSpec> writes;
  bool allowed;
};

// What students legitimately write, and what the rules must refuse them.
inline std::vector<WriteCase> writeCases() {
  const Value del = Value::deleteField();
  const Value::Map violation{{"type", "LEFT_APP"}, {"at", "2025-01-01T10:05:00.000Z"}};
  const Value::List oneViolation{Value(Value::Map{{"type", "LEFT_APP"}, {"at", "2025-01-01T10:00:00.000Z"}})};
  return {
      // --- profiles
      {"register: new student profile", "stu3",
       {set("users/stu3", {{"name", "New"}, {"email", "n@x.in"}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00007"}, {"createdAt", serverTime()}})},
       true},
      {"profile repair creates a missing profile by merge", "stu3",
       {merge("users/stu3", {{"name", "New"}, {"role", "student"}, {"isActive", true}})}, true},
      {"new profile as admin", "stu3", {set("users/stu3", {{"name", "X"}, {"role", "admin"}, {"isActive", true}})}, false},
      {"new profile without isActive", "stu3", {set("users/stu3", {{"name", "X"}, {"role", "student"}})}, false},
      {"blocked account recreates an active profile", "stu5",
       {set("users/stu5", {{"name", "X"}, {"role", "student"}, {"isActive", true}})}, false},
      {"blocked account recreates an inactive profile", "stu5",
       {set("users/stu5", {{"name", "X"}, {"role", "student"}, {"isActive", false}})}, true},
      {"blocked account deletes and recreates its profile as active", "stu2",
       {remove("users/stu2"), set("users/stu2", {{"name", "X"}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00002"}})},
       false},
      {"profile repair of name, e-mail and photo", "stu1",
       {merge("users/stu1", {{"name", "Asha K"}, {"email", "a@x.in"}, {"photoUrl", "https://p/x.png"}})}, true},
      {"onboarding answers and completion", "stu1",
       {merge("users/stu1", {{"age", 17}, {"mobile", "98765"}, {"currentClass", "Class 12"}, {"heardAbout", "other"},
                             {"heardAboutOther", "a friend"}, {"onboardingCompleted", true}, {"onboardingCompletedAt", serverTime()}})},
       true},
      {"student makes themself admin", "stu1", {update("users/stu1", {{"role", "admin"}})}, false},
      {"student removes their role", "stu1", {update("users/stu1", {{"role", del}})}, false},
      {"blocked student unblocks themself", "stu2", {update("users/stu2", {{"isActive", true}})}, false},
      {"student changes their roll number", "stu1", {merge("users/stu1", {{"rollNo", "SID00099"}})}, false},
      {"student without a roll number gets one", "stu4", {merge("users/stu4", {{"rollNo", "SID00008"}})}, true},
      {"registration overwrite keeps role, activity and roll number", "stu1",
       {set("users/stu1", {{"name", "Asha"}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00001"}})}, true},
      {"write to another student's profile", "stu1", {merge("users/stu4", {{"name", "Hacked"}})}, false},
      {"own profile deleted with the account", "stu1", {remove("users/stu1")}, true},
      {"another student's profile deleted", "stu1", {remove("users/stu4")}, false},
      // --- sessions
      {"login session recorded", "stu1",
       {set("users/stu1/sessions/s9", {{"device", "Windows 11"}, {"ip", ""}, {"at", serverTime()}})}, true},
      {"session written into another account", "stu1", {set("users/stu4/sessions/s9", {{"device", "x"}})}, false},
      {"session record edited", "stu1", {update("users/stu1/sessions/s1", {{"device", "y"}})}, false},
      {"session record deleted", "stu1", {remove("users/stu1/sessions/s1")}, false},
      // --- roll-number counter
      {"counter raised by one", "stu3", {update("counters/usersRollNo", {{"next", 8}})}, true},
      {"counter raised by two", "stu3", {update("counters/usersRollNo", {{"next", 9}})}, false},
      {"counter lowered", "stu3", {update("counters/usersRollNo", {{"next", 1}})}, false},
      {"counter given another key", "stu3", {update("counters/usersRollNo", {{"next", 8}, {"x", 1}})}, false},
      {"counter deleted", "stu3", {remove("counters/usersRollNo")}, false},
      {"counter recreated from scratch", "stu3", {remove("counters/usersRollNo"), set("counters/usersRollNo", {{"next", 2}})}, false},
      {"other counter", "stu3", {set("counters/other", {{"next", 2}})}, false},
      // --- starting an attempt (the start transaction's commit)
      {"start a free published exam", "stu4",
       {set("attempts/open_stu4", newAttempt("open", "stu4")), update("exams/open", {{"attemptCount", 1}, {"updatedAt", serverTime()}})},
       true},
      {"start without counting", "stu4", {set("attempts/open_stu4", newAttempt("open", "stu4"))}, true},
      {"start a priced exam with a verified order", "stu2",
       {set("attempts/paid_stu2", newAttempt("paid", "stu2")), update("exams/paid", {{"attemptCount", 1}, {"updatedAt", serverTime()}})},
       true},
      {"start a priced exam with a pending order", "stu4", {set("attempts/paid_stu4", newAttempt("paid", "stu4"))}, false},
      {"start a priced exam with a rejected order", "stu1", {set("attempts/paid_stu1", newAttempt("paid", "stu1"))}, false},
      {"start a priced exam without an order", "stu3", {set("attempts/paid_stu3", newAttempt("paid", "stu3"))}, false},
      {"start an unpublished exam", "stu4", {set("attempts/draft_stu4", newAttempt("draft", "stu4"))}, false},
      {"start before the window opens", "stu4", {set("attempts/soon_stu4", newAttempt("soon", "stu4"))}, false},
      {"start after the window closed", "stu4", {set("attempts/over_stu4", newAttempt("over", "stu4"))}, false},
      {"start a missing exam", "stu4", {set("attempts/gone_stu4", newAttempt("gone", "stu4"))}, false},
      {"attempt under another student's id", "stu4", {set("attempts/open_stu3", newAttempt("open", "stu3"))}, false},
      {"attempt naming another student", "stu4", {set("attempts/open_stu4", newAttempt("open", "stu3"))}, false},
      {"attempt id not matching its exam", "stu4", {set("attempts/pub_stu4", newAttempt("open", "stu4"))}, false},
      {"attempt created already submitted", "stu4",
       {set("attempts/open_stu4", with(newAttempt("open", "stu4"), "status", "submitted"))}, false},
      {"attempt with a start time of the student's choosing", "stu4",
       {set("attempts/open_stu4", with(newAttempt("open", "stu4"), "startedAt", Value(Timestamp{1, 0})))}, false},
      {"attempt created with a grade", "stu4",
       {set("attempts/open_stu4", with(with(newAttempt("open", "stu4"), "score", 100), "gradedBy", "admin"))}, false},
      {"attempt created with violations wiped", "stu4",
       {set("attempts/open_stu4", with(newAttempt("open", "stu4"), "violationCount", -3))}, false},
      {"attempt count raised without an attempt", "stu4",
       {update("exams/open", {{"attemptCount", 1}, {"updatedAt", serverTime()}})}, false},
      {"attempt count raised by two", "stu4",
       {set("attempts/open_stu4", newAttempt("open", "stu4")), update("exams/open", {{"attemptCount", 2}, {"updatedAt", serverTime()}})},
       false},
      {"attempt count raised with a chosen updatedAt", "stu4",
       {set("attempts/open_stu4", newAttempt("open", "stu4")), update("exams/open", {{"attemptCount", 1}, {"updatedAt", Value(Timestamp{5, 0})}})},
       false},
      {"exam retitled with the attempt", "stu4",
       {set("attempts/open_stu4", newAttempt("open", "stu4")),
        update("exams/open", {{"attemptCount", 1}, {"updatedAt", serverTime()}, {"title", "Mine"}})},
       false},
      {"exam published by a student", "stu1", {update("exams/draft", {{"status", "published"}})}, false},
      {"exam created by a student", "stu1", {set("exams/mine", {{"title", "Mine"}, {"status", "published"}})}, false},
      {"exam deleted by a student", "stu1", {remove("exams/pub")}, false},
      {"question written by a student", "stu1", {set("exams/pub/questions/q2", {{"order", 1}})}, false},
      {"answer key written by a student", "stu1", {set("exams/pub/keys/q1", {{"correct", Value::List{"b"}}})}, false},
      // --- progress, violations and submission
      {"progress sync", "stu1",
       {update("attempts/pub_stu1", {{"answers", Value::Map{{"q1", Value::List{"a"}}}}, {"markedForReview", Value::List{"q1"}}, {"lastSeenAt", serverTime()}})},
       true},
      {"heartbeat", "stu1", {update("attempts/pub_stu1", {{"lastSeenAt", serverTime()}})}, true},
      {"violation flush", "stu1",
       {update("attempts/pub_stu1", {{"violationCount", 2}, {"lastViolationAt", serverTime()}, {"violations", Value::arrayUnion({Value(violation)})}})},
       true},
      {"submission", "stu1",
       {update("attempts/pub_stu1", {{"answers", Value::Map{{"q1", Value::List{"a"}}}}, {"markedForReview", Value::List{}},
                                     {"status", "submitted"}, {"submittedAt", serverTime()}, {"autoSubmitted", true}})},
       true},
      {"violation count lowered", "stu1", {update("attempts/pub_stu1", {{"violationCount", 0}})}, false},
      {"violations wiped", "stu1", {update("attempts/pub_stu1", {{"violations", Value::List{}}})}, false},
      {"own grade written", "stu1", {update("attempts/pub_stu1", {{"score", 100}, {"percentage", 100.0}, {"passed", true}})}, false},
      {"gradedBy written", "stu1", {update("attempts/pub_stu1", {{"gradedBy", "admin"}})}, false},
      {"start time moved", "stu1", {update("attempts/pub_stu1", {{"startedAt", Value(Timestamp{1, 0})}})}, false},
      {"question order changed", "stu1", {update("attempts/pub_stu1", {{"questionOrder", Value::List{"q9"}}})}, false},
      {"submittedAt without submitting", "stu1", {update("attempts/pub_stu1", {{"submittedAt", serverTime()}})}, false},
      {"status set to something else", "stu1", {update("attempts/pub_stu1", {{"status", "graded"}})}, false},
      {"answers changed after submission", "stu1",
       {update("attempts/held_stu1", {{"answers", Value::Map{{"q1", Value::List{"b"}}}}})}, false},
      {"submitted attempt reopened", "stu1", {update("attempts/held_stu1", {{"status", "in_progress"}})}, false},
      {"another student's attempt synced", "stu1",
       {update("attempts/pub_stu2", {{"answers", Value::Map{}}, {"lastSeenAt", serverTime()}})}, false},
      {"own attempt deleted", "stu1", {remove("attempts/pub_stu1")}, false},
      {"own attempt replaced by a set", "stu1", {set("attempts/pub_stu1", newAttempt("pub", "stu1"))}, false},
      // --- orders
      {"order submitted", "stu3",
       {set("orders/paid_stu3", {{"examId", "paid"}, {"studentId", "stu3"}, {"studentName", "N"}, {"examTitle", "Paid"},
                                 {"amountInr", 199}, {"utr", "444444444444"}, {"status", "pending"}, {"createdAt", serverTime()}})},
       true},
      {"order created verified", "stu3",
       {set("orders/paid_stu3", {{"examId", "paid"}, {"studentId", "stu3"}, {"utr", "4"}, {"status", "verified"}})}, false},
      {"order created as a grant", "stu3",
       {set("orders/paid_stu3", {{"examId", "paid"}, {"studentId", "stu3"}, {"utr", "4"}, {"status", "pending"}, {"grantedBy", true}})},
       false},
      {"order for another student", "stu3",
       {set("orders/paid_stu4x", {{"examId", "paid"}, {"studentId", "stu4x"}, {"utr", "4"}, {"status", "pending"}})}, false},
      {"order id not matching", "stu3",
       {set("orders/pub_stu3", {{"examId", "paid"}, {"studentId", "stu3"}, {"utr", "4"}, {"status", "pending"}})}, false},
      {"rejected order resubmitted", "stu1",
       {update("orders/paid_stu1", {{"utr", "555555555555"}, {"status", "pending"}, {"note", del}})}, true},
      {"rejected order resubmitted with the same reference", "stu1",
       {update("orders/paid_stu1", {{"utr", "111111111111"}, {"status", "pending"}, {"note", del}})}, false},
      {"rejected order verified by its student", "stu1", {update("orders/paid_stu1", {{"status", "verified"}})}, false},
      {"rejected order repriced", "stu1",
       {update("orders/paid_stu1", {{"utr", "555555555555"}, {"status", "pending"}, {"amountInr", 1}})}, false},
      {"pending order verified by its student", "stu4",
       {update("orders/paid_stu4", {{"status", "verified"}, {"verifiedAt", serverTime()}})}, false},
      {"pending order given a new reference", "stu4", {update("orders/paid_stu4", {{"utr", "666666666666"}})}, false},
      {"verified order replaced", "stu2",
       {set("orders/paid_stu2", {{"examId", "paid"}, {"studentId", "stu2"}, {"utr", "7"}, {"status", "pending"}})}, false},
      {"own order deleted", "stu4", {remove("orders/paid_stu4")}, false},
      // --- settings and blocking
      {"payment settings changed by a student", "stu1", {merge("settings/app", {{"upiId", "me@upi"}})}, false},
      {"update record published by a student", "stu1", {set("settings/appMeta", {{"latestVersion", "9.9.9"}})}, false},
      {"own block lifted", "stu2", {remove("blocked/stu2")}, false},
      {"another student blocked", "stu1", {set("blocked/stu4", {{"blockedAt", serverTime()}})}, false},
      {"unknown collection", "stu1", {set("misc/x", {{"a", 1}})}, false},
      // --- signed out and admin
      {"signed out: session record", "", {set("users/stu1/sessions/s9", {{"device", "x"}})}, false},
      {"signed out: profile", "", {set("users/stu3", {{"name", "x"}, {"role", "student"}, {"isActive", true}})}, false},
      {"admin grades an attempt", "admin1",
       {update("attempts/held_stu1", {{"score", 3.0}, {"passed", true}, {"gradedBy", "admin"}})}, true},
      {"admin blocks a student", "admin1",
       {update("users/stu1", {{"isActive", false}}), set("blocked/stu1", {{"blockedAt", serverTime()}})}, true},
      {"admin saves settings and keys", "admin1",
       {merge("settings/app", {{"upiId", "new@upi"}}), set("exams/pub/keys/q1", {{"correct", Value::List{"b"}}})}, true},
      {"admin grants access", "admin1",
       {set("orders/paid_stu3", {{"examId", "paid"}, {"studentId", "stu3"}, {"utr", "GRANTED"}, {"status", "verified"}, {"grantedBy", true}})},
       true},
  };
}

}  // namespace zel::test::db
