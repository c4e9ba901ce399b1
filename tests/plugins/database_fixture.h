/*
 * Builds the school the database tests share and the writes they judge. seeds lists every starting
 * document, with schedule times counted from a given now. Small builders make Set, Merge, Update
 * and Delete writes, and the documents that a student's start, roll-number issue, order or
 * violation sends. writeCases pairs named commits with the decision expected for each. The
 * builders' defaults agree with the seeds: a default attempt matches exam open's questions and
 * options, a default order matches exam paid2's price and title, and the counter's stored next is
 * the number the registration case issues. Changing a seed without its builder, or the reverse,
 * turns expected passes into refusals.
 */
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

// Moves a time by whole 86,400-second days and keeps nanos. A negative count moves it back, and no
// calendar or time zone is involved.
inline Timestamp daysFrom(Timestamp t, int days) {
  return Timestamp{t.seconds + int64_t(days) * 86400, t.nanos};
}

// One starting document: its full path and its fields.
struct Seed {
  // Full slash-separated path, for example exams/open/questions/q1 for a question under its exam.
  QString path;
  Value::Map data;
};

// The documents every test starts from. `now` anchors the exam schedules.
inline Timestamp minutesFrom(Timestamp t, int minutes) { return Timestamp{t.seconds + int64_t(minutes) * 60, t.nanos}; }

// Turns ids into option maps whose text is the id in upper case, so {"a", "b"} gives [{id a, text
// A}, {id b, text B}]. The cases compare a paper's optionOrders with these ids, so an order naming
// z for open's q1 is refused.
inline Value optionsOf(std::initializer_list<const char*> ids) {
  Value::List out;
  for (const char* id : ids) out.push_back(Value(Value::Map{{"id", id}, {"text", QString::fromLatin1(id).toUpper()}}));
  return Value(std::move(out));
}

// Each call builds fresh values from now, so fixtures built at different moments get different
// schedules but the same relations between them.
inline std::vector<Seed> seeds(Timestamp now) {
  // A fixed time, unaffected by now, used for creation, block and session times.
  const Value st = Value(Timestamp{1700000000, 0});
  // A day either side of now: soon opens at future, over closed at past, and open runs between the
  // two.
  const Value past = Value(daysFrom(now, -1));
  const Value future = Value(daysFrom(now, 1));
  // pub_stu1 and pub_stu8 started five minutes ago, well inside pub's sixty minutes. quick_stu1 is
  // ten minutes into a one-minute exam, and ended_stu1 is thirty minutes into an exam whose window
  // closed ten minutes ago.
  const Value fiveMinutesAgo = Value(minutesFrom(now, -5));
  // Several entries exist for what they leave out. stu3 has no profile, so registration can be
  // tried. stu5 is blocked with no profile. stu7 holds a claim and a holder record but no profile.
  // stu4 has a profile without a roll number and no attempt at open. The counter's next is 7, the
  // value the registration case hands to issueRoll.
  return {
      {"users/admin1", {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}}},
      {"users/stu1",
       {{"name", "Asha"}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00001"}, {"createdAt", st}}},
      {"users/stu2", {{"name", "Ravi"}, {"role", "student"}, {"isActive", false}, {"rollNo", "SID00002"}}},
      {"users/stu4", {{"name", "Mina"}, {"role", "student"}, {"isActive", true}}},  // no roll number yet
      {"users/stu6", {{"name", "Dev"}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00003"}}},
      // Blocked (the marker alone, the profile not yet paused) and paused (not blocked).
      {"users/stu8", {{"name", "Kiran"}, {"role", "student"}, {"isActive", true}}},
      {"blocked/stu8", {{"blockedAt", st}}},
      {"users/stu9", {{"name", "Lata"}, {"role", "student"}, {"isActive", false}}},
      // Roll numbers the counter issued; stu7 holds one but deleted the profile it was on.
      {"rollNumbers/SID00001", {{"uid", "stu1"}}},
      {"rollNumbers/SID00002", {{"uid", "stu2"}}},
      {"rollNumbers/SID00003", {{"uid", "stu6"}}},
      {"rollNumbers/SID00004", {{"uid", "stu7"}}},
      {"rollNumberHolders/stu7", {{"rollNo", "SID00004"}}},
      {"users/stu1/sessions/s1", {{"device", "Windows 11"}, {"at", st}}},
      {"users/stu2/sessions/s1", {{"device", "Windows 10"}, {"at", st}}},
      {"blocked/stu2", {{"blockedAt", st}}},
      {"blocked/stu5", {{"blockedAt", st}}},  // blocked, and the profile since deleted
      {"counters/usersRollNo", {{"next", 7}}},
      {"settings/app", {{"upiId", "school@upi"}, {"upiName", "Zelvano"}}},
      {"settings/appMeta", {{"latestVersion", "1.0.0"}}},
      {"settings/secret", {{"x", 1}}},
      // Exams: "pub" published and free; "open" published, free, without attempts; "draft";
      // "held" holds results back; "taken" was unpublished after stu1 sat it; "paid" and
      // "paid2" are priced; "soon" opens tomorrow; "over" closed yesterday; "quick" lasts a
      // minute; "ended" closed its window ten minutes ago, in the middle of stu1's attempt.
      {"exams/pub", {{"title", "Pub"}, {"status", "published"}, {"resultMode", "immediate"}, {"attemptCount", 1}, {"durationMin", 60}}},
      {"exams/open", {{"title", "Open"}, {"status", "published"}, {"priceInr", 0}, {"scheduleStart", past}, {"scheduleEnd", future}}},
      {"exams/open/questions/q1", {{"order", 0}, {"text", "1+1?"}, {"options", optionsOf({"a", "b"})}}},
      {"exams/open/questions/q2", {{"order", 1}, {"text", "2+2?"}, {"options", optionsOf({"a", "b", "c"})}}},
      {"exams/paid2", {{"title", "Paid two"}, {"status", "published"}, {"priceInr", 99}}},
      {"exams/paid/questions/q1", {{"order", 0}, {"text", "?"}, {"options", optionsOf({"a", "b"})}}},
      {"exams/quick", {{"title", "Quick"}, {"status", "published"}, {"durationMin", 1}, {"attemptCount", 1}}},
      {"exams/ended",
       {{"title", "Ended"}, {"status", "published"}, {"durationMin", 600}, {"scheduleEnd", Value(minutesFrom(now, -10))}}},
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
        {"startedAt", fiveMinutesAgo},
        {"answers", Value::Map{}},
        {"markedForReview", Value::List{}},
        {"violationCount", 1},
        {"violations", Value::List{Value(Value::Map{{"type", "LEFT_APP"}, {"at", "2025-01-01T10:00:00.000Z"}})}},
        {"autoSubmitted", false}}},
      {"attempts/held_stu1", {{"examId", "held"}, {"studentId", "stu1"}, {"status", "submitted"}, {"answers", Value::Map{}}}},
      {"attempts/taken_stu1", {{"examId", "taken"}, {"studentId", "stu1"}, {"status", "submitted"}}},
      {"attempts/pub_stu2", {{"examId", "pub"}, {"studentId", "stu2"}, {"status", "in_progress"}}},
      {"attempts/pub_stu8", {{"examId", "pub"}, {"studentId", "stu8"}, {"status", "in_progress"}, {"startedAt", fiveMinutesAgo}}},
      // Ten minutes into a one-minute exam, with an answer stored in time.
      {"attempts/quick_stu1",
       {{"examId", "quick"},
        {"studentId", "stu1"},
        {"status", "in_progress"},
        {"startedAt", Value(minutesFrom(now, -10))},
        {"answers", Value::Map{{"q1", Value::List{"a"}}}},
        {"markedForReview", Value::List{}},
        {"violationCount", 0},
        {"violations", Value::List{}},
        {"autoSubmitted", false}}},
      {"attempts/ended_stu1",
       {{"examId", "ended"}, {"studentId", "stu1"}, {"status", "in_progress"}, {"startedAt", Value(minutesFrom(now, -30))},
        {"answers", Value::Map{}}}},
      {"orders/paid_stu1",
       {{"examId", "paid"}, {"studentId", "stu1"}, {"status", "rejected"}, {"utr", "111111111111"}, {"note", "wrong"}, {"amountInr", 199}}},
      {"orders/paid_stu4", {{"examId", "paid"}, {"studentId", "stu4"}, {"status", "pending"}, {"utr", "222222222222"}}},
      {"orders/paid_stu2", {{"examId", "paid"}, {"studentId", "stu2"}, {"status", "verified"}, {"utr", "333333333333"}}},
      {"orders/paid_stu6", {{"examId", "paid"}, {"studentId", "stu6"}, {"status", "verified"}, {"utr", "777777777777"}}},
      {"orders/paid_stu8", {{"examId", "paid"}, {"studentId", "stu8"}, {"status", "rejected"}, {"utr", "888888888888"}}},
  };
}

// Each builder makes one WriteSpec from its op, path and fields, leaving the last member at its
// empty default.
inline WriteSpec set(const QString& path, Value::Map data) { return {WriteOp::Set, path, std::move(data), {}}; }
// The cases use a merge for profile repair, including one that creates stu3's missing profile.
inline WriteSpec merge(const QString& path, Value::Map data) { return {WriteOp::Merge, path, std::move(data), {}}; }
// An update's field values may also be the deleteField, increment and arrayUnion values that the
// cases build.
inline WriteSpec update(const QString& path, Value::Map data) { return {WriteOp::Update, path, std::move(data), {}}; }
// A delete carries no fields.
inline WriteSpec remove(const QString& path) { return {WriteOp::Delete, path, {}, {}}; }

// Built on the first call and returned by reference, so every write that asks for the server time
// shares one value. The cases expect it wherever a stamped time belongs and refuse a concrete
// timestamp there.
inline const Value& serverTime() {
  static const Value v = Value::serverTimestamp();
  return v;
}

// The attempt document a student's start writes; by default stu4's paper of "open", shuffled.
inline Value::Map newAttempt(const QString& examId, const QString& uid, const QString& name = "Mina",
                             Value::List order = {"q2", "q1"},
                             Value::Map optionOrders = {{"q1", Value::List{"b", "a"}}, {"q2", Value::List{"c", "a", "b"}}}) {
  // Holds the fields of an in-progress attempt with no answers, an empty review list, no
  // violations and a server-stamped start. The defaults fit stu4, whose profile name is Mina, and
  // exam open, whose q1 has options a and b and whose q2 has a, b and c. The default question and
  // option orders are therefore a shuffle of exactly that paper. Other exams need their own
  // orders, as devAttempt supplies for paid.
  return {{"examId", examId},
          {"studentId", uid},
          {"studentName", name},
          {"status", "in_progress"},
          {"startedAt", serverTime()},
          {"questionOrder", Value(std::move(order))},
          {"optionOrders", Value(std::move(optionOrders))},
          {"answers", Value::Map{}},
          {"markedForReview", Value::List{}},
          {"violationCount", 0},
          {"violations", Value::List{}},
          {"autoSubmitted", false}};
}

// The start transaction's commit: the attempt, and the exam's count raised from `count`.
inline std::vector<WriteSpec> start(const QString& examId, const QString& uid, Value::Map attempt, int count = 0) {
  // The attempt's id is examId_uid, so open and stu4 give attempts/open_stu4. attemptCount is
  // written as count + 1, an absolute number and not an increment. The default 0 suits an exam
  // with no count stored; passing 1 to such an exam writes 2, which the cases expect to be
  // refused.
  return {set("attempts/" + examId + "_" + uid, std::move(attempt)),
          update("exams/" + examId, {{"attemptCount", count + 1}, {"updatedAt", serverTime()}})};
}

// The roll-number transaction's commit issuing `next` to uid, with the profile that takes it.
inline std::vector<WriteSpec> issueRoll(const QString& uid, int next, const QString& rollNo, Value::Map profile) {
  // Works on its own copy of profile and adds rollNo to it. The four writes raise the counter from
  // next to next + 1, claim rollNo for uid, record uid as the number's holder and set the profile.
  // With 7 and SID00007 the counter ends at 8. Passing a rollNo other than the one issued at 7 is
  // among the refused cases.
  profile["rollNo"] = Value(rollNo);
  return {update("counters/usersRollNo", {{"next", next + 1}}), set("rollNumbers/" + rollNo, {{"uid", uid}}),
          set("rollNumberHolders/" + uid, {{"rollNo", rollNo}}), set("users/" + uid, std::move(profile))};
}

// A type plus a server-stamped time. The cases refuse a violation whose time is text or a chosen
// timestamp, one with a made-up type, and one with an extra field.
inline Value::Map stampedViolation(const char* type = "LEFT_APP") { return {{"type", type}, {"at", serverTime()}}; }

// A new order of stu4 for "paid2" as the purchase screen sends it.
inline Value::Map newOrder(const QString& examId = "paid2", const QString& uid = "stu4") {
  // amountInr 99 and examTitle Paid two match exam paid2's price and title, and studentName Mina
  // matches stu4's profile. Only examId and studentId follow the arguments, so an order for
  // another student must replace studentName itself, as the stu8 and stu9 cases do.
  return {{"examId", examId}, {"studentId", uid},        {"studentName", "Mina"},        {"examTitle", "Paid two"},
          {"amountInr", 99},  {"utr", "444444444444"}, {"status", "pending"}, {"createdAt", serverTime()}};
}

// Returns a changed copy. A value of Delete type removes the key instead of being stored, so
// with(m, "rollNo", del) leaves a map without a roll number. Any other value adds or replaces the
// key.
inline Value::Map with(Value::Map m, const QString& key, Value v) {
  if (v.type() == Value::Type::Delete) {
    m.erase(key);
  } else {
    m[key] = std::move(v);
  }
  return m;
}

// A named commit made by uid, with whether the rules should allow it; an empty uid is the
// signed-out caller.
struct WriteCase {
  const char* name;
  QString uid;
  std::vector<WriteSpec> writes;
  bool allowed;
};

// What students legitimately write, and what the rules must refuse them.
inline std::vector<WriteCase> writeCases() {
  // The delete-field value. Inside an update it asks for the field's removal; passed to with it
  // drops the key from a built map.
  const Value del = Value::deleteField();
  // Carries its time as text, the shape the cases expect to be refused in a violation flush.
  const Value::Map violation{{"type", "LEFT_APP"}, {"at", "2025-01-01T10:05:00.000Z"}};
  // A profile as registration writes it: a server-stamped creation time and no roll number, which
  // the cases add where they need one.
  const Value::Map student{{"name", "New"}, {"email", "n@x.in"}, {"role", "student"}, {"isActive", true}, {"createdAt", serverTime()}};
  // stu6's start at paid, whose single question q1 has options a and b. It carries stu6's stored
  // roll number, and each entry of changes goes through with, so del removes a field rather than
  // storing it.
  auto devAttempt = [&](Value::Map changes) {
    Value::Map m = newAttempt("paid", "stu6", "Dev", {"q1"}, {{"q1", Value::List{"a", "b"}}});
    m["rollNo"] = Value("SID00003");
    for (auto& [k, v] : changes) m = with(m, k, v);
    return m;
  };
  // stu4's default start at open with one field replaced, for the cases that spoil a single part
  // of the paper or the attempt.
  auto mina = [](const char* key, Value v) { return with(newAttempt("open", "stu4"), key, std::move(v)); };
  // Submits quick_stu1 after its deadline. The stored answer is q1 = a, so the cases expect a
  // submission of those answers to pass and of any other answers to be refused.
  auto lateSubmission = [](Value::Map answers) {
    return update("attempts/quick_stu1", {{"answers", Value(std::move(answers))}, {"markedForReview", Value::List{}},
                                          {"status", "submitted"}, {"submittedAt", serverTime()}, {"autoSubmitted", true}});
  };
  // stu4's order for paid2 with one field replaced, always written at orders/paid2_stu4.
  auto order = [](const char* key, Value v) { return set("orders/paid2_stu4", with(newOrder(), key, std::move(v))); };
  // Each case is one commit whose expected decision assumes the seeded documents, not the result
  // of earlier cases. So stu1's profile deletion does not affect the stu1 cases that follow it.
  // Sections run from profiles through sessions, roll numbers, starts, progress, orders and
  // settings to the signed-out and admin callers.
  return {
      // --- profiles
      {"register: the counter issues, claims and puts the number on the new profile", "stu3",
       issueRoll("stu3", 7, "SID00007", student), true},
      {"register: a roll number of the student's choosing", "stu3", {set("users/stu3", with(student, "rollNo", "SID00042"))}, false},
      {"register: another student's roll number", "stu3", {set("users/stu3", with(student, "rollNo", "SID00001"))}, false},
      {"register: the claim of a number the counter does not issue", "stu3", issueRoll("stu3", 7, "SID00042", student), false},
      {"register: a number claimed for another student", "stu3",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu1"}}),
        set("users/stu3", with(student, "rollNo", "SID00007"))},
       false},
      {"a profile made again with its owner's earlier number", "stu7", {set("users/stu7", with(student, "rollNo", "SID00004"))}, true},
      {"a profile made again with a chosen number", "stu7", {set("users/stu7", with(student, "rollNo", "SID00005"))}, false},
      {"a profile deleted and made again with a chosen number", "stu1",
       {remove("users/stu1"), set("users/stu1", with(student, "rollNo", "SID00050"))}, false},
      {"a profile deleted and made again with another's number", "stu1",
       {remove("users/stu1"), set("users/stu1", with(student, "rollNo", "SID00003"))}, false},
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
      {"student changes their roll number through the counter", "stu1",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu1"}}),
        merge("users/stu1", {{"rollNo", "SID00007"}})},
       false},
      {"student without a roll number gets one from the counter", "stu4",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu4"}}),
        set("rollNumberHolders/stu4", {{"rollNo", "SID00007"}}), merge("users/stu4", {{"rollNo", "SID00007"}})},
       true},
      {"student without a roll number names one", "stu4", {merge("users/stu4", {{"rollNo", "SID00008"}})}, false},
      {"registration overwrite keeps role, activity and roll number", "stu1",
       {set("users/stu1", {{"name", "Asha"}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00001"}})}, true},
      {"write to another student's profile", "stu1", {merge("users/stu4", {{"name", "Hacked"}})}, false},
      {"own profile deleted with the account", "stu1", {remove("users/stu1")}, true},
      {"another student's profile deleted", "stu1", {remove("users/stu4")}, false},
      // --- sessions
      {"login session recorded", "stu1",
       {set("users/stu1/sessions/s9", {{"device", "Windows 11"}, {"ip", ""}, {"at", serverTime()}})}, true},
      {"login session recorded with its place and version", "stu1",
       {set("users/stu1/sessions/s9", {{"device", "Windows 11"}, {"ip", "203.0.113.9"}, {"city", "Pune"}, {"region", "MH"},
                                       {"country", "India"}, {"appVersion", "1.0.14"}, {"at", serverTime()}})},
       true},
      {"session record of a megabyte", "stu1",
       {set("users/stu1/sessions/s9", {{"device", QString(1 << 20, QLatin1Char('x'))}, {"at", serverTime()}})}, false},
      {"session record with a key of its own", "stu1",
       {set("users/stu1/sessions/s9", {{"device", "Windows 11"}, {"blob", "x"}, {"at", serverTime()}})}, false},
      {"session record with a number for a text", "stu1",
       {set("users/stu1/sessions/s9", {{"device", 7}, {"at", serverTime()}})}, false},
      {"session record with a time of the student's choosing", "stu1",
       {set("users/stu1/sessions/s9", {{"device", "Windows 11"}, {"at", "2025-01-01T10:05:00.000Z"}})}, false},
      {"session written into another account", "stu1", {set("users/stu4/sessions/s9", {{"device", "x"}})}, false},
      {"session record edited", "stu1", {update("users/stu1/sessions/s1", {{"device", "y"}})}, false},
      {"session record deleted", "stu1", {remove("users/stu1/sessions/s1")}, false},
      // --- roll-number counter and claims
      {"counter raised by one with its claim and holder record", "stu3",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu3"}}),
        set("rollNumberHolders/stu3", {{"rollNo", "SID00007"}})},
       true},
      {"counter raised by one with a claim but no holder record", "stu3",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu3"}})}, false},
      {"a holder record naming another number than the claim", "stu3",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu3"}}),
        set("rollNumberHolders/stu3", {{"rollNo", "SID00001"}})},
       false},
      {"a holder record without a claim", "stu3", {set("rollNumberHolders/stu3", {{"rollNo", "SID00004"}})}, false},
      {"another account's holder record", "stu3",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu3"}}),
        set("rollNumberHolders/stu4", {{"rollNo", "SID00007"}})},
       false},
      {"a holder record moved to a new number", "stu7", {update("rollNumberHolders/stu7", {{"rollNo", "SID00005"}})}, false},
      {"a holder record deleted", "stu7", {remove("rollNumberHolders/stu7")}, false},
      {"an account that holds a number claims a second one", "stu7",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu7"}}),
        set("rollNumberHolders/stu7", {{"rollNo", "SID00007"}})},
       false},
      {"a profile that carries a number claims a second one", "stu1",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu1"}}),
        set("rollNumberHolders/stu1", {{"rollNo", "SID00007"}})},
       false},
      {"counter raised by one without a claim", "stu3", {update("counters/usersRollNo", {{"next", 8}})}, false},
      {"claim without the counter", "stu3", {set("rollNumbers/SID00007", {{"uid", "stu3"}})}, false},
      {"claim with more than the uid", "stu3",
       {update("counters/usersRollNo", {{"next", 8}}), set("rollNumbers/SID00007", {{"uid", "stu3"}, {"x", 1}})}, false},
      {"another student's claim taken over", "stu3", {set("rollNumbers/SID00001", {{"uid", "stu3"}})}, false},
      {"own claim deleted", "stu1", {remove("rollNumbers/SID00001")}, false},
      {"counter raised by two", "stu3", {update("counters/usersRollNo", {{"next", 9}})}, false},
      {"counter lowered", "stu3", {update("counters/usersRollNo", {{"next", 1}})}, false},
      {"counter given another key", "stu3", {update("counters/usersRollNo", {{"next", 8}, {"x", 1}})}, false},
      {"counter deleted", "stu3", {remove("counters/usersRollNo")}, false},
      {"counter recreated from scratch", "stu3", {remove("counters/usersRollNo"), set("counters/usersRollNo", {{"next", 2}})}, false},
      {"other counter", "stu3", {set("counters/other", {{"next", 2}})}, false},
      // --- starting an attempt (the start transaction's commit)
      {"start a free published exam", "stu4", start("open", "stu4", newAttempt("open", "stu4")), true},
      {"start without counting", "stu4", {set("attempts/open_stu4", newAttempt("open", "stu4"))}, false},
      {"start a priced exam with a verified order", "stu6", start("paid", "stu6", devAttempt({})), true},
      {"start a priced exam with a pending order", "stu4", start("paid", "stu4", newAttempt("paid", "stu4")), false},
      {"start a priced exam with a rejected order", "stu1",
       start("paid", "stu1", with(newAttempt("paid", "stu1", "Asha", {"q1"}, {{"q1", Value::List{"a", "b"}}}), "rollNo", "SID00001")),
       false},
      {"start a priced exam without an order", "stu4", start("paid2", "stu4", newAttempt("paid2", "stu4")), false},
      {"start an unpublished exam", "stu4", start("draft", "stu4", newAttempt("draft", "stu4")), false},
      {"start before the window opens", "stu4", start("soon", "stu4", newAttempt("soon", "stu4")), false},
      {"start after the window closed", "stu4", start("over", "stu4", newAttempt("over", "stu4")), false},
      {"start a missing exam", "stu4", {set("attempts/gone_stu4", newAttempt("gone", "stu4"))}, false},
      {"start as a blocked student", "stu8", start("open", "stu8", newAttempt("open", "stu8", "Kiran")), false},
      {"start as a paused student", "stu9", start("open", "stu9", newAttempt("open", "stu9", "Lata")), false},
      // the paper must be the exam's
      {"paper: a known question listed five times", "stu4",
       start("open", "stu4", mina("questionOrder", Value::List{"q1", "q1", "q1", "q1", "q1"})), false},
      {"paper: a question listed twice in place of another", "stu4",
       start("open", "stu4", mina("questionOrder", Value::List{"q1", "q1"})), false},
      {"paper: a question left out", "stu4", start("open", "stu4", mina("questionOrder", Value::List{"q1"})), false},
      {"paper: a question the exam lacks", "stu4", start("open", "stu4", mina("questionOrder", Value::List{"q1", "q9"})), false},
      {"paper: no questions", "stu4", start("open", "stu4", mina("questionOrder", Value::List{})), false},
      {"paper: question order not a list", "stu4", start("open", "stu4", mina("questionOrder", "q1,q2")), false},
      {"paper: an option the question lacks", "stu4",
       start("open", "stu4", mina("optionOrders", Value::Map{{"q1", Value::List{"a", "z"}}})), false},
      {"paper: an option listed twice", "stu4",
       start("open", "stu4", mina("optionOrders", Value::Map{{"q1", Value::List{"a", "a"}}})), false},
      {"paper: options of a question the exam lacks", "stu4",
       start("open", "stu4", mina("optionOrders", Value::Map{{"q9", Value::List{"a"}}})), false},
      // name and roll number are the profile's; nothing beyond the start's own fields
      {"attempt under another student's name", "stu4", start("open", "stu4", mina("studentName", "Asha")), false},
      {"attempt with a roll number the profile lacks", "stu4", start("open", "stu4", mina("rollNo", "SID00001")), false},
      {"attempt with another roll number", "stu6", start("paid", "stu6", devAttempt({{"rollNo", "SID00001"}})), false},
      {"attempt leaving out the profile's roll number", "stu6", start("paid", "stu6", devAttempt({{"rollNo", del}})), false},
      {"attempt with a field the start never writes", "stu4", start("open", "stu4", mina("bonus", 5)), false},
      {"attempt started with answers", "stu4",
       start("open", "stu4", mina("answers", Value::Map{{"q1", Value::List{"a"}}})), false},
      {"attempt under another student's id", "stu4", {set("attempts/open_stu3", newAttempt("open", "stu3"))}, false},
      {"attempt naming another student", "stu4", start("open", "stu4", newAttempt("open", "stu3")), false},
      {"attempt id not matching its exam", "stu4", {set("attempts/pub_stu4", newAttempt("open", "stu4"))}, false},
      {"attempt created already submitted", "stu4", start("open", "stu4", mina("status", "submitted")), false},
      {"attempt with a start time of the student's choosing", "stu4",
       start("open", "stu4", mina("startedAt", Value(Timestamp{1, 0}))), false},
      {"attempt created with a grade", "stu4",
       start("open", "stu4", with(mina("score", 100), "gradedBy", "admin")), false},
      {"attempt created with violations wiped", "stu4", start("open", "stu4", mina("violationCount", -3)), false},
      {"attempt count raised without an attempt", "stu4",
       {update("exams/open", {{"attemptCount", 1}, {"updatedAt", serverTime()}})}, false},
      {"attempt count raised by two", "stu4", start("open", "stu4", newAttempt("open", "stu4"), 1), false},
      // The count added in the commit, as the app's start sends it: only by 1, only with the attempt.
      {"attempt counted with an increment", "stu4",
       {set("attempts/open_stu4", newAttempt("open", "stu4")),
        update("exams/open", {{"attemptCount", Value::increment(1)}, {"updatedAt", serverTime()}})},
       true},
      {"attempt count incremented by two", "stu4",
       {set("attempts/open_stu4", newAttempt("open", "stu4")),
        update("exams/open", {{"attemptCount", Value::increment(2)}, {"updatedAt", serverTime()}})},
       false},
      {"attempt count incremented without an attempt", "stu4",
       {update("exams/open", {{"attemptCount", Value::increment(1)}, {"updatedAt", serverTime()}})}, false},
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
      {"answers that are not a map", "stu1",
       {update("attempts/pub_stu1", {{"answers", Value::List{"q1", "a"}}, {"lastSeenAt", serverTime()}})}, false},
      {"answers as text", "stu1", {update("attempts/pub_stu1", {{"answers", "q1=a"}})}, false},
      {"auto-submitted mark without the submission", "stu1", {update("attempts/pub_stu1", {{"autoSubmitted", true}})},
       false},
      {"auto-submitted mark that is not a flag", "stu1",
       {update("attempts/pub_stu1", {{"status", "submitted"}, {"submittedAt", serverTime()}, {"autoSubmitted", "yes"}})},
       false},
      {"violation flush", "stu1",
       {update("attempts/pub_stu1", {{"violationCount", 3}, {"lastViolationAt", serverTime()},
                                     {"violations", Value::arrayUnion({Value(stampedViolation()), Value(stampedViolation())})}})},
       true},
      {"violation at a time of the student's choosing", "stu1",
       {update("attempts/pub_stu1", {{"violationCount", 2}, {"lastViolationAt", serverTime()},
                                     {"violations", Value::arrayUnion({Value(violation)})}})},
       false},
      {"violation stamped with a chosen timestamp", "stu1",
       {update("attempts/pub_stu1", {{"violationCount", 2}, {"lastViolationAt", serverTime()},
                                     {"violations", Value::arrayUnion({Value(Value::Map{{"type", "LEFT_APP"}, {"at", Value(Timestamp{1, 0})}})})}})},
       false},
      {"violation of a made-up type", "stu1",
       {update("attempts/pub_stu1", {{"violationCount", 2}, {"lastViolationAt", serverTime()},
                                     {"violations", Value::arrayUnion({Value(stampedViolation("EXCUSED"))})}})},
       false},
      {"violation with a note of the student's", "stu1",
       {update("attempts/pub_stu1", {{"violationCount", 2}, {"lastViolationAt", serverTime()},
                                     {"violations", Value::arrayUnion({Value(with(stampedViolation(), "note", "wifi"))})}})},
       false},
      {"submission", "stu1",
       {update("attempts/pub_stu1", {{"answers", Value::Map{{"q1", Value::List{"a"}}}}, {"markedForReview", Value::List{}},
                                     {"status", "submitted"}, {"submittedAt", serverTime()}, {"autoSubmitted", true}})},
       true},
      {"submission without its time", "stu1", {update("attempts/pub_stu1", {{"status", "submitted"}})}, false},
      {"submission at a time of the student's choosing", "stu1",
       {update("attempts/pub_stu1", {{"status", "submitted"}, {"submittedAt", Value(Timestamp{1, 0})}})}, false},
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
      {"own attempt replaced by a set", "stu1", {set("attempts/pub_stu1", newAttempt("pub", "stu1", "Asha", {"q1"}, {}))}, false},
      // past the deadline (a one-minute exam started ten minutes ago; an exam whose window closed)
      {"late sync", "stu1",
       {update("attempts/quick_stu1", {{"answers", Value::Map{{"q1", Value::List{"b"}}}}, {"markedForReview", Value::List{}}, {"lastSeenAt", serverTime()}})},
       false},
      {"late sync of unchanged answers", "stu1",
       {update("attempts/quick_stu1", {{"answers", Value::Map{{"q1", Value::List{"a"}}}}, {"markedForReview", Value::List{}}, {"lastSeenAt", serverTime()}})},
       false},
      {"late review mark", "stu1", {update("attempts/quick_stu1", {{"markedForReview", Value::List{"q1"}}})}, false},
      {"late submission with new answers", "stu1", {lateSubmission({{"q1", Value::List{"b"}}})}, false},
      {"late submission of the stored answers", "stu1", {lateSubmission({{"q1", Value::List{"a"}}})}, true},
      {"late submission of the status alone", "stu1",
       {update("attempts/quick_stu1", {{"status", "submitted"}, {"submittedAt", serverTime()}, {"autoSubmitted", true}})}, true},
      {"late violation", "stu1",
       {update("attempts/quick_stu1", {{"violationCount", 1}, {"lastViolationAt", serverTime()},
                                       {"violations", Value::arrayUnion({Value(stampedViolation())})}})},
       true},
      {"sync after the exam's window closed", "stu1",
       {update("attempts/ended_stu1", {{"answers", Value::Map{{"q1", Value::List{"a"}}}}, {"lastSeenAt", serverTime()}})}, false},
      // blocked and paused students
      {"blocked student syncs answers", "stu8",
       {update("attempts/pub_stu8", {{"answers", Value::Map{{"q1", Value::List{"a"}}}}, {"lastSeenAt", serverTime()}})}, false},
      {"blocked student submits", "stu8",
       {update("attempts/pub_stu8", {{"status", "submitted"}, {"submittedAt", serverTime()}, {"autoSubmitted", false}})}, false},
      {"paused and blocked student syncs answers", "stu2",
       {update("attempts/pub_stu2", {{"answers", Value::Map{}}, {"lastSeenAt", serverTime()}})}, false},
      // --- orders
      {"order submitted", "stu4", {set("orders/paid2_stu4", newOrder())}, true},
      {"order at a price of the student's choosing", "stu4", {order("amountInr", 1)}, false},
      {"order at the price as text", "stu4", {order("amountInr", "99")}, false},
      {"order under another title", "stu4", {order("examTitle", "Something cheap")}, false},
      {"order under another name", "stu4", {order("studentName", "Asha")}, false},
      {"order with a chosen creation time", "stu4", {order("createdAt", Value(Timestamp{1, 0}))}, false},
      {"order without a payment reference", "stu4", {order("utr", "")}, false},
      {"order for an exam that does not exist", "stu4",
       {set("orders/ghost_stu4", with(newOrder(), "examId", "ghost"))}, false},
      {"order for a free exam", "stu4",
       {set("orders/open_stu4", with(with(with(newOrder(), "examId", "open"), "examTitle", "Open"), "amountInr", 0))}, false},
      {"order by a blocked student", "stu8",
       {set("orders/paid2_stu8", with(with(newOrder("paid2", "stu8"), "studentId", "stu8"), "studentName", "Kiran"))}, false},
      {"order by a paused student", "stu9",
       {set("orders/paid2_stu9", with(with(newOrder("paid2", "stu9"), "studentId", "stu9"), "studentName", "Lata"))}, false},
      {"rejected order resubmitted by a blocked student", "stu8",
       {update("orders/paid_stu8", {{"utr", "999999999999"}, {"status", "pending"}})}, false},
      {"order created verified", "stu4", {order("status", "verified")}, false},
      {"order created as a grant", "stu4", {order("grantedBy", true)}, false},
      {"order for another student", "stu4", {set("orders/paid2_stu3", with(newOrder(), "studentId", "stu3"))}, false},
      {"order id not matching", "stu4", {set("orders/pub_stu4", newOrder())}, false},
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
      {"verified order replaced", "stu6",
       {set("orders/paid_stu6", {{"examId", "paid"}, {"studentId", "stu6"}, {"utr", "7"}, {"status", "pending"}})}, false},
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
