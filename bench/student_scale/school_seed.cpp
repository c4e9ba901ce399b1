/*
 * Builds the documents of a school's store in memory: one student's profile, published exams
 * spread over courses, closed exams, a live exam with its questions and keys, the student's
 * attempts and orders, and other students' attempts. `schoolDocs` draws every random choice from
 * one generator with a fixed seed, in a fixed order. The same size, uid and `now` therefore give
 * the same documents, and moving a draw changes every value drawn after it. Orders are not drawn
 * directly: they come from a second pass over the finished exam documents. `newExamDoc` and
 * `liveAttemptDoc` each build one extra document.
 */
#include "school_seed.h"

#include <QStringList>
#include <algorithm>
#include <random>

namespace zel::bench {
namespace {

const QStringList& courseNames() {
  static const QStringList names{"Class 10", "Class 9", "Class 11", "Class 12", "NEET - UG", "JEE Main",
                                 "JEE Advance", "NDA", "CUET UG"};
  return names;
}

// `course` indexes `courseNames()`: indices 0 to 3 (the school classes) get school paper types,
// and 4 and above get entrance-test types.
const QStringList& typesOf(int course) {
  static const QStringList school{"Chapter Test", "Unit Test", "Half Yearly", "Final Exam", "Sample Paper", "PYQs"};
  static const QStringList entrance{"Full Subject Test", "Chapter Test", "Part Test", "Full Mock Test", "PYQs"};
  return course < 4 ? school : entrance;
}

const QStringList& subjects() {
  static const QStringList s{"Physics", "Chemistry", "Mathematics", "Biology", "English", "History",
                             "Geography", "Economics", "Civics", "Computer Science"};
  return s;
}

// Whole seconds only: the nanosecond part is always 0.
Value ts(Timestamp now, int64_t secondsAgo) { return Value(Timestamp{now.seconds - secondsAgo, 0}); }

Value::Map exam(std::mt19937& rng, const QString& course, const QString& type, const QString& subject, int serial,
                Timestamp now, int64_t ageSeconds, const char* status) {
  // Between 20 and 100 questions at 4 marks each. The pass mark is 35% rounded down by integer
  // division, so 21 questions give 84 * 35 / 100 = 29.
  const int questions = 20 + int(rng() % 81);
  // One exam in ten holds its results until they are published. Only held exams draw again for
  // `resultsPublished`, so how many draws an exam uses depends on this flag.
  const bool held = rng() % 10 == 0;
  // Three of the six entries are 0, so about half the exams are free and produce no orders.
  const int prices[] = {0, 0, 0, 99, 199, 499};
  return Value::Map{
      {"title", QStringLiteral("%1 %2 — %3 #%4").arg(course, type, subject).arg(serial)},
      {"description", QStringLiteral("A %1 paper in %2 for %3 students, set by the school. Covers the syllabus "
                                     "up to week %4 with answers explained after grading.")
                          .arg(type.toLower(), subject, course)
                          .arg(serial % 52 + 1)},
      {"instructions", QStringLiteral("Read every question carefully. Each wrong answer costs a quarter mark.")},
      {"durationMin", int64_t(30 + (rng() % 6) * 30)},
      {"totalMarks", double(questions * 4)},
      {"passMarks", double(questions * 4 * 35 / 100)},
      {"negativeMark", 1.0},
      {"shuffleQ", true},
      {"shuffleO", true},
      {"priceInr", int64_t(prices[rng() % 6])},
      {"resultMode", held ? "after_publish" : "immediate"},
      {"resultsPublished", held ? rng() % 2 == 0 : false},
      {"status", status},
      {"questionCount", int64_t(questions)},
      {"folder", course},
      {"examType", type},
      {"attemptCount", int64_t(rng() % 400)},
      {"createdAt", ts(now, ageSeconds)},
      {"updatedAt", ts(now, ageSeconds / 2)},
  };
}

}  // namespace

Docs schoolDocs(const SchoolSize& size, const QString& uid, Timestamp now) {
  // A fixed seed keeps every run identical, which the benchmark comparisons depend on.
  std::mt19937 rng(20261214);
  Docs docs;
  constexpr int64_t kYear = 365LL * 24 * 3600;
  // Clamped to between 1 and the number of course names, so a size of 0 or 20 still picks valid
  // indices.
  const int courses = std::max(1, std::min<int>(size.courses, int(courseNames().size())));

  docs.push_back({"users/" + uid, Value::Map{{"name", "Asha Rao"},
                                             {"email", "asha@school.example"},
                                             {"role", "student"},
                                             {"rollNo", "ZEL-0001"},
                                             {"isActive", true},
                                             {"onboardingCompleted", true},
                                             {"currentClass", "10th"},
                                             {"createdAt", ts(now, kYear)}}});

  // Published exams, newest first; the student's course holds `studentCourseExams` of them.
  std::vector<QString> courseExamIds;
  // When zero, the student's course must hold every published exam (see the override below).
  const int others = std::max(0, size.publishedExams - size.studentCourseExams);
  for (int i = 0; i < size.publishedExams; ++i) {
    // Exam 0 is 60 seconds old, and each later one is older by a year divided by the count. With
    // 3000 exams the step is 10512 s.
    const int64_t age = 60 + int64_t(i) * (kYear / std::max(1, size.publishedExams));
    int course = 0;
    // Every stride-th exam goes to the student's course (course 0) until the quota is met, and the
    // rest go to a random other course. By default the stride is 3000 / 500 = 6: exams 0, 6, …,
    // 2994 fill the 500.
    if (i % std::max(1, size.publishedExams / std::max(1, size.studentCourseExams)) != 0 ||
        int(courseExamIds.size()) >= size.studentCourseExams)
      course = courses > 1 ? 1 + int(rng() % uint32_t(courses - 1)) : 0;
    // Overrides the random course when no exams are left over for other courses.
    if (course != 0 && others == 0) course = 0;
    // Zero-padded ids such as e0042. The other-attempts loop below and the writer thread rebuild
    // ids in this exact format.
    const QString id = QStringLiteral("e%1").arg(i, 4, 10, QLatin1Char('0'));
    const QStringList& types = typesOf(course);
    docs.push_back({"exams/" + id, exam(rng, courseNames()[course], types[int(rng() % types.size())],
                                        subjects()[int(rng() % subjects().size())], i, now, age, "published")});
    // Pushed in loop order, so the list runs newest first.
    if (course == 0) courseExamIds.push_back(id);
  }
  // What an order repeats of its exam: the title and the price (an order is only for a priced
  // exam, as the store's rules require).
  struct Priced {
    QString id;
    Value title;
    Value price;
  };
  std::vector<Priced> pricedCourseExams;
  std::vector<QString> closedIds;
  for (int i = 0; i < size.closedExams; ++i) {
    const QString id = QStringLiteral("closed%1").arg(i, 3, 10, QLatin1Char('0'));
    // Closed exams are all in the student's course. closed000 is a year old, and each next one is
    // an hour newer.
    docs.push_back({"exams/" + id, exam(rng, kStudentCourse, "Unit Test", subjects()[i % subjects().size()], i, now,
                                        kYear - 3600 * i, "closed")});
    closedIds.push_back(id);
  }

  // The exam kept ready to take, with its questions and keys.
  Value::Map live = exam(rng, kStudentCourse, "Full Mock Test", "Physics", 0, now, 30, "published");
  // These overrides replace randomly drawn values. The random draws still happened, so later
  // documents are unaffected.
  live["title"] = QStringLiteral("Class 10 Full Mock — today");
  live["questionCount"] = int64_t(size.liveQuestions);
  live["durationMin"] = int64_t(180);
  live["resultMode"] = "immediate";
  docs.push_back({QStringLiteral("exams/") + kLiveExamId, live});
  for (int q = 0; q < size.liveQuestions; ++q) {
    // Ids are q000, q001, …; `liveAttemptDoc` builds its question order from the same format.
    const QString qid = QStringLiteral("q%1").arg(q, 3, 10, QLatin1Char('0'));
    Value::List options;
    for (const char* o : {"a", "b", "c", "d"})
      options.push_back(Value(Value::Map{{"id", o}, {"text", QStringLiteral("Option %1 of question %2").arg(o).arg(q + 1)}}));
    docs.push_back({QStringLiteral("exams/%1/questions/%2").arg(kLiveExamId, qid),
                    Value::Map{{"order", int64_t(q)},
                               {"type", "mcq"},
                               {"text", QStringLiteral("Question %1: which of these holds for a body at rest?").arg(q + 1)},
                               {"marks", 4.0},
                               {"options", Value(std::move(options))}}});
    // The correct option cycles a, b, c, d: question 5 gets "b".
    docs.push_back({QStringLiteral("exams/%1/keys/%2").arg(kLiveExamId, qid),
                    Value::Map{{"correct", Value::List{Value(QStringLiteral("abcd").mid(q % 4, 1))}}}});
  }

  // The student's graded attempts: the course's newest exams first, then the closed ones.
  std::vector<QString> attempted;
  // Every closed exam is included even if this exceeds the cap below. Course exams then fill up to
  // graded plus in-progress.
  for (const QString& id : closedIds) attempted.push_back(id);
  for (const QString& id : courseExamIds) {
    if (int(attempted.size()) >= size.gradedAttempts + size.inProgress) break;
    attempted.push_back(id);
  }
  for (int i = 0; i < int(attempted.size()); ++i) {
    const QString& examId = attempted[size_t(i)];
    // Later entries in the list started longer ago, spread evenly over a year, the first an hour
    // ago.
    const int64_t started = 3600 + int64_t(i) * (kYear / std::max(1, int(attempted.size())));
    Value::Map a{{"examId", examId},
                 {"studentId", uid},
                 {"studentName", "Asha Rao"},
                 {"rollNo", "ZEL-0001"},
                 {"startedAt", ts(now, started)},
                 {"questionOrder", Value::List{"q1", "q2"}},
                 {"answers", Value::Map{{"q1", Value::List{"a"}}, {"q2", Value::List{"c"}}}},
                 {"markedForReview", Value::List{}},
                 {"violationCount", int64_t(0)},
                 {"violations", Value::List{}},
                 {"autoSubmitted", false}};
    // The last `inProgress` entries stay unfinished and get no score fields.
    if (i >= size.gradedAttempts) {
      a["status"] = "in_progress";
    } else {
      // For example, 10 correct, 4 wrong and 2 skipped give a total of 64 and a score of 40 − 4 =
      // 36 (each wrong answer costs one mark). That is 56.25%, which passes at the 35% threshold.
      const int correct = 5 + int(rng() % 20), wrong = int(rng() % 10), skipped = int(rng() % 5);
      const double total = double((correct + wrong + skipped) * 4);
      const double score = std::max(0.0, correct * 4.0 - wrong);
      a["status"] = "submitted";
      // Submitted half an hour after it started.
      a["submittedAt"] = ts(now, started - 1800);
      a["gradedBy"] = "admin";
      a["score"] = score;
      a["totalMarks"] = total;
      a["percentage"] = score / total * 100.0;
      a["passed"] = score / total >= 0.35;
      a["correctCount"] = int64_t(correct);
      a["wrongCount"] = int64_t(wrong);
      a["skippedCount"] = int64_t(skipped);
    }
    // One attempt per exam for this student, keyed examId_uid.
    docs.push_back({"attempts/" + examId + "_" + uid, a});
  }

  // The priced list is built only after all exams exist, by rescanning the documents. Requiring
  // exactly one slash skips question and key documents. Checking against `courseExamIds` skips
  // other courses, the closed exams and the live exam.
  for (const auto& [path, data] : docs) {
    const QString id = path.section(QLatin1Char('/'), 1);
    if (!path.startsWith(QLatin1String("exams/")) || path.count(QLatin1Char('/')) != 1 ||
        std::find(courseExamIds.begin(), courseExamIds.end(), id) == courseExamIds.end())
      continue;
    if (data.at("priceInr").toInt() > 0) pricedCourseExams.push_back({id, data.at("title"), data.at("priceInr")});
  }
  // Orders cycle through the priced exams. Every fifth order (0, 5, …) is pending, and with no
  // priced exams there are no orders.
  for (int i = 0; i < size.orders && !pricedCourseExams.empty(); ++i) {
    const Priced exam = pricedCourseExams[size_t(i) % pricedCourseExams.size()];
    docs.push_back({QStringLiteral("orders/o%1_%2").arg(i).arg(uid),
                    Value::Map{{"studentId", uid},
                               {"studentName", "Asha Rao"},
                               {"examId", exam.id},
                               {"examTitle", exam.title},
                               {"amountInr", exam.price},
                               {"status", i % 5 == 0 ? "pending" : "verified"},
                               {"utr", QStringLiteral("%1").arg(400000000000LL + i)},
                               {"createdAt", ts(now, 7200 + int64_t(i) * 86400)}}});
  }

  for (int i = 0; i < size.otherAttempts; ++i) {
    // Other students cycle through student000 to student399.
    const QString other = QStringLiteral("student%1").arg(i % 400, 3, 10, QLatin1Char('0'));
    // A uniformly random published exam id, so one student may draw the same exam twice and
    // produce the same path.
    const QString examId = QStringLiteral("e%1").arg(int(rng() % uint32_t(std::max(1, size.publishedExams))), 4, 10,
                                                     QLatin1Char('0'));
    docs.push_back({"attempts/" + examId + "_" + other,
                    Value::Map{{"examId", examId},
                               {"studentId", other},
                               {"studentName", other},
                               {"status", "submitted"},
                               {"startedAt", ts(now, 3600 + int64_t(i) * 600)},
                               {"submittedAt", ts(now, 1800 + int64_t(i) * 600)}}});
  }
  return docs;
}

std::pair<QString, Value::Map> newExamDoc(int serial, Timestamp now) {
  // Seeded by `serial`, so each serial always yields the same exam.
  std::mt19937 rng{uint32_t(serial)};
  // Age 0 makes the exam newest. Adding 100000 to the serial keeps its title apart from the seeded
  // exams' serials.
  Value::Map e = exam(rng, kStudentCourse, "Chapter Test", subjects()[serial % subjects().size()], 100000 + serial, now,
                      0, "published");
  return {QStringLiteral("exams/new%1").arg(serial), e};
}

std::pair<QString, Value::Map> liveAttemptDoc(const QString& uid, Timestamp startedAt, int questions) {
  Value::List order;
  // The names match the live exam's question ids as long as `questions` is at most
  // `liveQuestions`.
  for (int q = 0; q < questions; ++q) order.push_back(Value(QStringLiteral("q%1").arg(q, 3, 10, QLatin1Char('0'))));
  return {QStringLiteral("attempts/%1_%2").arg(kLiveExamId, uid),
          Value::Map{{"examId", kLiveExamId},
                     {"studentId", uid},
                     {"studentName", "Asha Rao"},
                     {"status", "in_progress"},
                     {"startedAt", Value(startedAt)},
                     {"questionOrder", Value(std::move(order))},
                     {"optionOrders", Value::Map{}},
                     {"answers", Value::Map{}},
                     {"markedForReview", Value::List{}},
                     {"violationCount", int64_t(0)},
                     {"violations", Value::List{}},
                     {"autoSubmitted", false}}};
}

}  // namespace zel::bench
