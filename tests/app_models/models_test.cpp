/*
 * Tests pin down how the app's document models read stored maps with fromDoc and write them with
 * toMap. Reading is tolerant key by key: an ill-typed value usually falls back to the field's
 * default or is dropped. Some text fields turn numbers into text. A user role that is not text, or
 * an answer key that is not a list, throws DocumentFormatError instead. Writing emits only the
 * editor's keys, with counts as integers, marks as doubles and times as timestamps, so a full
 * ExamModel survives a write and a read. Further tests cover the exam window, users, orders, app
 * settings and course constants.
 */
#include <gtest/gtest.h>

#include "qt_printers.h"

#include <functional>
#include <tuple>

#include "app/core/constants.h"
#include "app/models/answer_key.h"
#include "app/models/app_settings.h"
#include "app/models/attempt_model.h"
#include "app/models/document_format_error.h"
#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "app/models/question_model.h"
#include "app/models/user_model.h"
#include "time_zone_guard.h"

using namespace zel::app;
using zel::Timestamp;
using zel::Value;
using zel::test::TimeZoneGuard;

TEST(ExamModel, ATitleOnlyDocumentReadsWithEveryDefault) {
  const ExamModel e = ExamModel::fromDoc("e1", {{"title", Value("Physics")}});
  // Comparing against a model built from the struct's own defaults shows that fromDoc's fallbacks
  // for missing keys equal those defaults.
  const ExamModel expected{.id = "e1", .title = "Physics"};
  EXPECT_EQ(e, expected);
  EXPECT_EQ(e.durationMin, 60);
  EXPECT_EQ(e.resultMode, "immediate");
  EXPECT_EQ(e.status, "draft");
  EXPECT_EQ(std::tuple(e.totalMarks, e.passMarks, e.negativeMark, e.priceInr, e.questionCount),
            std::tuple(0.0, 0.0, 0.0, int64_t(0), int64_t(0)));
  EXPECT_FALSE(e.shuffleQ || e.shuffleO || e.resultsPublished);
  EXPECT_FALSE(e.scheduleStart || e.scheduleEnd || e.createdAt || e.keyHash);
  EXPECT_TRUE(e.folder.isEmpty() && e.examType.isEmpty() && e.description.isEmpty());
}

TEST(ExamModel, IllTypedValuesFallBackPerKey) {
  struct Case {
    const char* key;
    Value stored;
    std::function<bool(const ExamModel&)> check;
  };
  // Each row stores one key with a wrong type. A double duration or price is cut (45.9 gives 45,
  // 99.99 gives 99), but numeric text such as "90" or "0.25" is not parsed. title and folder turn
  // numbers and booleans into text, with 5.0 keeping its decimal, while status and resultMode fall
  // back to their defaults. An unusable hash or schedule is left unset.
  const Case cases[] = {
      {"durationMin", Value(45.9), [](const ExamModel& e) { return e.durationMin == 45; }},
      {"durationMin", Value("90"), [](const ExamModel& e) { return e.durationMin == 60; }},
      {"title", Value(5), [](const ExamModel& e) { return e.title == "5"; }},
      {"title", Value(5.0), [](const ExamModel& e) { return e.title == "5.0"; }},
      {"totalMarks", Value(40), [](const ExamModel& e) { return e.totalMarks == 40.0; }},
      {"negativeMark", Value("0.25"), [](const ExamModel& e) { return e.negativeMark == 0.0; }},
      {"shuffleQ", Value("true"), [](const ExamModel& e) { return !e.shuffleQ; }},
      {"priceInr", Value(99.99), [](const ExamModel& e) { return e.priceInr == 99; }},
      {"status", Value(1), [](const ExamModel& e) { return e.status == "draft"; }},
      {"resultMode", Value(), [](const ExamModel& e) { return e.resultMode == "immediate"; }},
      {"keyHash", Value(12), [](const ExamModel& e) { return !e.keyHash; }},
      {"scheduleStart", Value("soon"), [](const ExamModel& e) { return !e.scheduleStart; }},
      {"folder", Value(true), [](const ExamModel& e) { return e.folder == "true"; }},
  };
  // Each document holds only the one key under test, so every other field reads its default.
  for (const auto& c : cases)
    EXPECT_TRUE(c.check(ExamModel::fromDoc("e", {{c.key, c.stored}}))) << c.key << " = " << c.stored.debugString().toStdString();
}

TEST(ExamModel, ToMapWritesTheEditorsKeysAndLeavesUnsetOnesOut) {
  const ExamModel bare{.title = "T", .durationMin = 30, .totalMarks = 10, .priceInr = 50, .questionCount = 5,
                       .createdAt = DateTime::fromMicros(1)};
  const Value::Map m = bare.toMap();
  // Both key lists are sorted before comparing, so only the set of written keys matters, not map
  // order.
  QStringList keys;
  for (const auto& [k, v] : m) keys << k;
  keys.sort();
  QStringList expected{"title",     "description", "instructions",     "durationMin",   "totalMarks", "passMarks",
                       "negativeMark", "shuffleQ",   "shuffleO",         "priceInr",      "resultMode", "status",
                       "resultsPublished", "questionCount", "folder", "examType"};
  expected.sort();
  EXPECT_EQ(keys, expected);  // never createdAt, attemptCount, updatedAt; no unset bound or hash
  EXPECT_TRUE(m.at("durationMin").isInt());
  EXPECT_TRUE(m.at("priceInr").isInt());
  EXPECT_TRUE(m.at("questionCount").isInt());
  EXPECT_TRUE(m.at("totalMarks").isDouble());
  EXPECT_TRUE(m.at("negativeMark").isDouble());

  // A full model survives a write and a read, schedule at microsecond precision included.
  const ExamModel full{.id = "e9", .title = "Mock", .description = "d", .instructions = "i", .durationMin = 180,
                       .totalMarks = 720, .passMarks = 360, .negativeMark = 1, .shuffleQ = true, .shuffleO = true,
                       .priceInr = 499, .resultMode = "after_publish",
                       .scheduleStart = DateTime::fromMicros(1741168800123456),
                       .scheduleEnd = DateTime::fromMicros(-1500000), .status = "published",
                       .resultsPublished = true, .questionCount = 180, .keyHash = QString(64, u'a'),
                       .folder = "NEET - UG", .examType = "PYQs"};
  const Value::Map written = full.toMap();
  // Microseconds split into seconds and nanoseconds: 1741168800123456 µs gives 1741168800 s and
  // 123456000 ns.
  EXPECT_EQ(written.at("scheduleStart"), Value(Timestamp{1741168800, 123456000}));
  // -1500000 µs is -1.5 s, stored as -2 s plus 500000000 ns, so the nanosecond part stays
  // non-negative.
  EXPECT_EQ(written.at("scheduleEnd"), Value(Timestamp{-2, 500000000}));
  EXPECT_EQ(ExamModel::fromDoc("e9", written), full);
}

TEST(ExamModel, WindowIncludesBothBoundsAndMissingBoundsAreOpen) {
  const DateTime start = DateTime::fromMicros(1'000'000'000);
  const DateTime end = DateTime::fromMicros(2'000'000'000);
  const std::chrono::microseconds us(1);
  struct Case {
    std::optional<DateTime> start, end;
    DateTime now;
    bool open;
  };
  // Both bounds are inclusive: now equal to start or end is open, and one microsecond outside
  // either is closed. A missing bound leaves that side unlimited.
  const Case cases[] = {
      {start, end, start, true},      {start, end, end, true},      {start, end, start - us, false},
      {start, end, end + us, false},  {std::nullopt, std::nullopt, start, true},
      {start, std::nullopt, end + us, true}, {start, std::nullopt, start - us, false},
      {std::nullopt, end, start - us, true}, {std::nullopt, end, end + us, false},
  };
  for (const auto& c : cases) {
    const ExamModel e{.scheduleStart = c.start, .scheduleEnd = c.end};
    EXPECT_EQ(e.windowOpen(c.now), c.open) << c.now.micros();
  }
  // With no bounds the window is open whatever the current time.
  EXPECT_TRUE(ExamModel{}.windowOpen());
  EXPECT_TRUE(ExamModel{.status = "published"}.isPublished());
  // The status check is case-sensitive.
  EXPECT_FALSE(ExamModel{.status = "Published"}.isPublished());
}

TEST(QuestionModel, ReadsWithDefaultsAndSkipsOptionsThatAreNotMaps) {
  // Type 3 falls back to "mcq" and the text "4" falls back to 1 mark, while order 2.7 is cut to 2.
  // Among the options, the text element "b" is dropped, text 42 becomes "42", and a map with no id
  // gets an empty id.
  const QuestionModel q = QuestionModel::fromDoc(
      "q1", {{"type", Value(3)},
             {"marks", Value("4")},
             {"order", Value(2.7)},
             {"options", Value(Value::List{Value(Value::Map{{"id", Value("a")}, {"text", Value(42)}}), Value("b"),
                                           Value(Value::Map{{"text", Value("Neither")}})})}});
  EXPECT_EQ(q.type, "mcq");
  EXPECT_EQ(q.marks, 1.0);
  EXPECT_EQ(q.order, 2);
  EXPECT_EQ(q.options, (QList<QuestionOption>{{"a", "42"}, {"", "Neither"}}));
  EXPECT_FALSE(q.imageUrl.has_value());
  EXPECT_FALSE(q.isMulti());
  EXPECT_TRUE(QuestionModel::fromDoc("q", {{"type", Value("multi")}}).isMulti());
  EXPECT_EQ(QuestionModel::fromDoc("q", {}).marks, 1.0);
}

TEST(QuestionModel, ToMapRoundTripsAndOmitsAMissingImage) {
  const QuestionModel q{.id = "q7", .order = 3, .type = "multi", .text = "Pick two", .imageUrl = "https://img/x.png",
                        .marks = 2.5, .options = {{"a", "One"}, {"b", "Two"}}};
  const Value::Map m = q.toMap();
  // The round trip needs order written as an integer and marks as a double.
  EXPECT_TRUE(m.at("order").isInt());
  EXPECT_TRUE(m.at("marks").isDouble());
  EXPECT_EQ(m.at("options"), Value(Value::List{Value(Value::Map{{"id", Value("a")}, {"text", Value("One")}}),
                                               Value(Value::Map{{"id", Value("b")}, {"text", Value("Two")}})}));
  EXPECT_EQ(QuestionModel::fromDoc("q7", m), q);
  QuestionModel noImage = q;
  noImage.imageUrl.reset();
  // An unset image writes no key at all rather than a null.
  EXPECT_FALSE(noImage.toMap().contains("imageUrl"));
}

TEST(AttemptModel, ReadsAnswersStatusAndGradeTolerantly) {
  // The map stores each field in a form fromDoc may reject, to show which values are kept and
  // which fall back.
  const Value::Map data{
      {"examId", Value("e1")},
      {"answers", Value(Value::Map{{"q1", Value(Value::List{Value("a"), Value(3), Value("c")})}, {"q2", Value("b")}})},
      {"optionOrders", Value(Value::List{Value("a")})},
      {"questionOrder", Value(Value::List{Value("q2"), Value("q1")})},
      {"score", Value("12.5")},
      {"percentage", Value("high")},
      {"passed", Value("true")},
      {"correctCount", Value(3.9)},
      {"wrongCount", Value("2")},
      {"perQuestion", Value(Value::List{})},
      {"rollNo", Value(101)},
  };
  const AttemptModel a = AttemptModel::fromDoc("e1_u1", data);
  EXPECT_TRUE(a.inProgress());  // no status
  // Non-text list elements are dropped, and a single string in place of a list reads as an empty
  // choice list rather than {"b"}.
  EXPECT_EQ(a.answers, (std::map<QString, QStringList>{{"q1", {"a", "c"}}, {"q2", {}}}));
  EXPECT_TRUE(a.optionOrders.empty());
  EXPECT_EQ(a.questionOrder, QStringList({"q2", "q1"}));
  // The score text "12.5" is parsed, yet "2" for wrongCount, "high" and "true" are not.
  // correctCount 3.9 is cut to 3. A list for perQuestion and a number for rollNo both read as
  // unset.
  EXPECT_EQ(a.score, 12.5);
  EXPECT_EQ(a.percentage, std::nullopt);
  EXPECT_EQ(a.passed, std::nullopt);
  EXPECT_EQ(a.correctCount, 3);
  EXPECT_EQ(a.wrongCount, std::nullopt);
  EXPECT_EQ(a.perQuestion, std::nullopt);
  EXPECT_EQ(a.rollNo, std::nullopt);
  EXPECT_EQ(a.violationCount, 0);
  EXPECT_FALSE(a.autoSubmitted);
  EXPECT_FALSE(AttemptModel::fromDoc("x", {{"status", Value("submitted")}}).inProgress());
  // Answers stored as a list instead of a map read as no answers.
  EXPECT_FALSE(AttemptModel::fromDoc("x", {{"answers", Value(Value::List{Value("a")})}}).answers.size());
}

TEST(AttemptModel, ViolationInstantsAreReadFromTimestampsAndIsoText) {
  // The guard fixes the local zone, so the zone-less text below is read at a known offset.
  TimeZoneGuard tz("Asia/Kolkata");
  const Value::List stored{
      Value(Value::Map{{"type", Value("LEFT_APP")}, {"at", Value("2025-03-05T10:00:00.123456Z")}}),
      Value(Value::Map{{"type", Value("LEFT_APP")}, {"at", Value("2025-03-05T15:30:00")}}),  // no zone: local
      Value(Value::Map{{"type", Value("LEFT_APP")}, {"at", Value(Timestamp{1741168800, 5000})}}),
      Value(Value::Map{{"type", Value("LEFT_APP")}, {"at", Value("garbled")}}),
      Value("not a map"),
      Value(Value::Map{{"type", Value("LEFT_APP")}}),
  };
  const AttemptModel a = AttemptModel::fromDoc("x", {{"violations", Value(stored)}});
  // The zone-less "15:30:00" read in Asia/Kolkata is the same whole second as the first element's
  // 10:00Z. A stored Timestamp is kept to the nanosecond.
  ASSERT_EQ(a.violations.size(), 5);  // the element that is not a map is dropped, the rest stay
  const int64_t base = 1741168800;
  EXPECT_EQ(a.violations[0].at("at"), Value(Timestamp{base, 123456000}));
  EXPECT_EQ(a.violations[1].at("at"), Value(Timestamp{base, 0}));
  EXPECT_EQ(a.violations[2].at("at"), Value(Timestamp{base, 5000}));
  // Unreadable text keeps the violation but sets "at" to null; a missing "at" is filled in as
  // null, so every kept element has the key.
  EXPECT_TRUE(a.violations[3].at("at").isNull());
  EXPECT_EQ(a.violations[3].at("type"), Value("LEFT_APP"));
  EXPECT_TRUE(a.violations[4].count("at") == 1 && a.violations[4].at("at").isNull());  // "at" missing
}

TEST(UserModel, RoleActivityAgeAndOnboarding) {
  struct Case {
    Value::Map data;
    QString role;
    bool isActive;
    std::optional<int64_t> age;
    bool needsOnboarding;
  };
  // Only the exact text "admin" gives the admin role; "Admin" and null read as student. Text
  // values for isActive and onboardingCompleted fall back to true and false. Age is read only from
  // an integer, not 17.0 or "17". Onboarding is needed by a student who has not completed it,
  // never by an admin in these rows.
  const Case cases[] = {
      {{}, "student", true, std::nullopt, true},
      {{{"role", Value("admin")}}, "admin", true, std::nullopt, false},
      {{{"role", Value("Admin")}}, "student", true, std::nullopt, true},
      {{{"role", Value()}}, "student", true, std::nullopt, true},
      {{{"isActive", Value(false)}, {"onboardingCompleted", Value(true)}}, "student", false, std::nullopt, false},
      {{{"isActive", Value("no")}, {"onboardingCompleted", Value("yes")}}, "student", true, std::nullopt, true},
      {{{"age", Value(17)}}, "student", true, 17, true},
      {{{"age", Value(17.0)}}, "student", true, std::nullopt, true},
      {{{"age", Value("17")}}, "student", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const UserModel u = UserModel::fromDoc("u", c.data);
    EXPECT_EQ(std::tuple(u.role, u.isActive, u.age, u.needsOnboarding()),
              std::tuple(c.role, c.isActive, c.age, c.needsOnboarding));
  }
}

TEST(UserModel, ARoleThatIsNotTextFailsTheRead) {
  // A role that is not text fails the whole read instead of falling back to student as a null role
  // does.
  for (const Value& role : {Value(1), Value(true), Value(Value::List{Value("admin")})})
    EXPECT_THROW(UserModel::fromDoc("u", {{"role", role}}), DocumentFormatError) << role.debugString().toStdString();
}

TEST(UserModel, ReadsOptionalTextsAndDates) {
  const UserModel u = UserModel::fromDoc(
      "u1", {{"name", Value("Asha")}, {"rollNo", Value("SID00042")}, {"mobile", Value(98765)},
             {"createdAt", Value(Timestamp{1741168800, 0})}, {"heardAbout", Value("friend")}});
  EXPECT_EQ(u.name, "Asha");
  EXPECT_EQ(u.email, "");
  EXPECT_EQ(u.rollNo, QString("SID00042"));
  // Unlike rollNo, a numeric mobile is not turned into text and reads as unset; email is plain
  // text, so a missing one reads as empty.
  EXPECT_EQ(u.mobile, std::nullopt);
  EXPECT_EQ(u.createdAt, DateTime::fromMicros(1741168800LL * 1'000'000));
  EXPECT_EQ(u.heardAbout, QString("friend"));
  EXPECT_EQ(u.photoUrl, std::nullopt);
  EXPECT_EQ(u.onboardingCompletedAt, std::nullopt);
}

TEST(OrderModel, ReadsWithDefaults) {
  const OrderModel o = OrderModel::fromDoc(
      "e1_u1", {{"examId", Value("e1")}, {"amountInr", Value(199.0)}, {"utr", Value(123456789012LL)},
                {"note", Value(5)}, {"verifiedAt", Value(Timestamp{10, 0})}});
  EXPECT_EQ(o.status, "pending");
  // The double 199.0 becomes 199 and the integer utr becomes text, but a numeric note reads as
  // unset. verifiedAt converts 10 s to 10'000'000 µs, and status defaults to "pending".
  EXPECT_EQ(o.amountInr, 199);
  EXPECT_EQ(o.utr, "123456789012");
  EXPECT_EQ(o.note, std::nullopt);
  EXPECT_EQ(o.verifiedAt, DateTime::fromMicros(10'000'000));
  EXPECT_EQ(o.createdAt, std::nullopt);
  EXPECT_EQ(OrderModel::fromDoc("x", {{"status", Value("verified")}}).status, "verified");
}

TEST(OrderModel, TellsAGrantFromAPayment) {
  struct Case {
    const char* name;
    Value::Map data;
    bool grant;
  };
  // An order is a grant when its utr is "GRANTED", or when grantedBy is true or an id text.
  // grantedBy false with an ordinary utr is a payment.
  const Case cases[] = {
      {"a paid order", {{"utr", Value("123456789012")}}, false},
      {"a grant", {{"utr", Value("GRANTED")}, {"grantedBy", Value(true)}}, true},
      {"an older grant without the mark", {{"utr", Value("GRANTED")}}, true},
      {"a pending order turned into a grant keeps its reference", {{"utr", Value("123456789012")}, {"grantedBy", Value(true)}}, true},
      {"the granting administrator's id", {{"utr", Value("1")}, {"grantedBy", Value("admin1")}}, true},
      {"a mark that is false", {{"utr", Value("1")}, {"grantedBy", Value(false)}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(OrderModel::fromDoc("o", c.data).isGrant(), c.grant) << c.name;
}

TEST(AppSettings, MissingDocumentAndEmptyName) {
  // A missing document and an empty one both give an empty UPI id and the name "Zelvano".
  EXPECT_EQ(AppSettings::fromDoc(std::nullopt), (AppSettings{"", "Zelvano"}));
  EXPECT_EQ(AppSettings::fromDoc(Value::Map{}), (AppSettings{"", "Zelvano"}));
  // An explicitly empty name is kept rather than replaced by "Zelvano".
  EXPECT_EQ(AppSettings::fromDoc(Value::Map{{"upiName", Value("")}, {"upiId", Value("shop@upi")}}),
            (AppSettings{"shop@upi", ""}));
  // Default construction leaves both fields empty, so the "Zelvano" name comes only from fromDoc.
  EXPECT_EQ(AppSettings{}, (AppSettings{"", ""}));
}

TEST(AnswerKey, ReadsTextElementsAndRefusesANonList) {
  // Non-text elements of the list are dropped, a missing "correct" reads as an empty key, and any
  // non-list value throws.
  EXPECT_EQ(answerKeyFromDoc("q", {{"correct", Value(Value::List{Value("a"), Value(2), Value("c")})}}),
            QStringList({"a", "c"}));
  EXPECT_TRUE(answerKeyFromDoc("q", {}).isEmpty());
  EXPECT_THROW(answerKeyFromDoc("q", {{"correct", Value("a")}}), DocumentFormatError);
  EXPECT_THROW(answerKeyFromDoc("q", {{"correct", Value(Value::Map{})}}), DocumentFormatError);
}

TEST(Constants, AttemptIdTypesAndCourses) {
  // The attempt id joins exam id and user id with an underscore, the same "e1_u1" shape used for
  // attempt and order documents above.
  EXPECT_EQ(C::attemptId("exam1", "uidA"), "exam1_uidA");
  struct Case {
    QString course;
    QStringList types;
  };
  // Course names must match exactly: a lower-case name, a trailing space or an empty name all get
  // the fallback list {"Full Test", "Practice Test"}.
  const Case cases[] = {
      {"JEE Main", {"Chapter Test", "Part Test", "Full Test", "PYQs"}},
      {"JEE Advance", {"Chapter Test", "Unit Test", "Full Test", "PYQs"}},
      {"NEET - UG", {"Chapter Test", "Full Subject Test", "NCERT Based Test", "PYQs"}},
      {"Class 9", {"Unit Test", "Half Yearly", "Final Exam", "Sample Paper"}},
      {"Class 12", {"Unit Test", "Half Yearly", "Final Exam", "Sample Paper"}},
      {"NDA", {"Mathematics", "GAT", "Full Mock Test", "PYQs"}},
      {"CUET UG", {"Language Test", "Domain Subject", "General Test", "Full Mock"}},
      {"class 9", {"Full Test", "Practice Test"}},
      {"Class 9 ", {"Full Test", "Practice Test"}},
      {"", {"Full Test", "Practice Test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(C::typesForCourse(c.course), c.types) << c.course.toStdString();
  EXPECT_EQ(C::courses(), QStringList({"Class 9", "Class 10", "Class 11", "Class 12", "NEET - UG", "JEE Main",
                                       "JEE Advance", "NDA", "CUET UG"}));
}
