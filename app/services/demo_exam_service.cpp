/*
 * Builds the demo exam from a fixed table of four questions and writes it to the store. paper()
 * holds the questions, and demoQuestions and demoKeys turn it into question models with lettered
 * options and into answer keys under the same stable ids. seed first counts attempts at the demo
 * id and refuses if there are any. It then creates the exam document in a transaction only when it
 * is absent, writes the paper and keys through ExamService, and finally sets the question count
 * and publishes. The outcome tells whether the exam document was already there when the
 * transaction read it.
 */
#include "app/services/demo_exam_service.h"

#include <functional>
#include <memory>

#include "app/models/status_words.h"
#include "app/services/exam_service.h"
#include "platform/base/errors.h"

namespace zel::app {

namespace {

// The literals here are decoded as UTF-8 because the description holds an em dash.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

using TransactionBody = std::function<QCoro::Task<>(cloud::Transaction&)>;

// This is the transaction body. It reads the exam document and writes fresh only when the document
// is absent. existed is shared with seed so the answer outlives the body, and each run of the body
// sets the flag from its own read.
QCoro::Task<> createUnlessPresent(cloud::Transaction& tx, cloud::DocumentReference ref, Value::Map fresh,
                                  std::shared_ptr<bool> existed) {
  const cloud::DocumentSnapshot snap = co_await tx.get(ref);
  *existed = snap.exists();
  if (!snap.exists()) tx.set(ref, fresh);
}

struct DemoQuestion {
  const char* type;
  const char* text;
  double marks;
  QStringList options;
  QStringList key;
};

// The table is built once, on first call, and kept for the process. In each key, a letter names
// the option at that position, with 'a' for the first.
const std::vector<DemoQuestion>& paper() {
  static const std::vector<DemoQuestion> questions{
      {QuestionType::mcq, "What is the capital of India?", 1, {s("Mumbai"), s("New Delhi"), s("Kolkata"), s("Chennai")}, {s("b")}},
      {QuestionType::mcq, "Which planet is known as the Red Planet?", 1, {s("Venus"), s("Mars"), s("Jupiter"), s("Saturn")}, {s("b")}},
      {QuestionType::trueFalse, "The Great Wall of China is visible from the Moon.", 1, {s("True"), s("False")}, {s("b")}},
      {QuestionType::multi, "Select all prime numbers.", 2, {s("2"), s("3"), s("9"), s("11")}, {s("a"), s("b"), s("d")}},
  };
  return questions;
}

// Stable ids: loading the demo again rewrites these documents rather than adding new ones.
QString questionId(size_t index) { return QStringLiteral("demo_q%1").arg(index); }

}  // namespace

const char DemoExamService::kHasAttempts[] =
    "Students have already taken the demo exam, so it cannot be replaced. Delete its submissions on the "
    "Results page first.";

DemoExamService::DemoExamService() : DemoExamService(cloud::Firestore()) {}

DemoExamService::DemoExamService(cloud::Firestore db) : db_(std::move(db)) {}

ExamModel DemoExamService::demoExam() {
  Value::Map fields{
      {s("title"), s(kTitle)},
      {s("description"), s("4-question sample exam — free, immediate results.")},
      {s("instructions"), s("This is a demo exam. Try minimizing the app to see the proctoring warnings!")},
      {s("durationMin"), 5},
      {s("totalMarks"), 5},
      {s("passMarks"), 2.5},
      {s("negativeMark"), 0},
      {s("shuffleQ"), true},
      {s("shuffleO"), true},
      {s("priceInr"), 0},
      {s("resultMode"), s(ResultMode::immediate)},
      {s("status"), s(ExamStatus::draft)},
      {s("resultsPublished"), false},
  };
  // The id is empty because the exam here is only a set of fields; seed turns it into a map and
  // stores it under kExamId.
  return ExamModel::fromDoc(QString(), fields);
}

QList<QuestionModel> DemoExamService::demoQuestions() {
  QList<QuestionModel> out;
  const auto& qs = paper();
  for (size_t i = 0; i < qs.size(); ++i) {
    QuestionModel q;
    q.id = questionId(i);
    // This is the position in the table. saveQuestions stores the list position as the order
    // anyway, and here the two are the same.
    q.order = static_cast<int64_t>(i);
    q.type = s(qs[i].type);
    q.text = s(qs[i].text);
    q.marks = qs[i].marks;
    char letter = 'a';
    // Letters follow position, so four options get a, b, c and d. The first question's key 'b'
    // therefore names its second option.
    for (const QString& option : qs[i].options) q.options.append({QString(QLatin1Char(letter++)), option});
    out.append(q);
  }
  return out;
}

AnswerKeys DemoExamService::demoKeys() {
  AnswerKeys keys;
  const auto& qs = paper();
  for (size_t i = 0; i < qs.size(); ++i) keys[questionId(i)] = qs[i].key;
  return keys;
}

QCoro::Task<DemoExamService::Outcome> DemoExamService::seed() {
  const cloud::Firestore db = db_;
  const QString examId = s(kExamId);
  const cloud::DocumentReference examRef = db.collection(s("exams")).doc(examId);

  // Attempts are checked before anything is written: their grades rest on the paper.
  const cloud::Query attempts = db.collection(s("attempts")).where(s("examId"), examId);
  // The count runs before any write, so a refusal leaves the store untouched.
  const int64_t taken = co_await attempts.count();
  if (taken > 0) throw AppException(s(kHasAttempts));

  // One transaction on the fixed id: of two administrators loading at once, one creates the
  // exam and the other finds it.
  Value::Map fresh = demoExam().toMap();
  // createdAt is set only when the exam is created, and lists ordered by createdAt need it. An
  // existing demo keeps its own value because the transaction then writes nothing.
  fresh[s("createdAt")] = Value::serverTimestamp();
  auto existed = std::make_shared<bool>(false);
  TransactionBody body = [examRef, fresh, existed](cloud::Transaction& tx) {
    return createUnlessPresent(tx, examRef, fresh, existed);
  };
  QCoro::Task<> create = db.runTransaction<void>(std::move(body));
  co_await std::move(create);

  const QList<QuestionModel> questions = demoQuestions();
  ExamService exams(db);
  // saveQuestions also writes the key hash with an update of the exam document, which the
  // transaction above has made sure exists.
  QCoro::Task<> writePaper = exams.saveQuestions(examId, questions, demoKeys());
  co_await std::move(writePaper);
  // The exam is published only after its paper is stored. The count comes from the list just
  // written, which holds four questions.
  const Value::Map publish{{s("questionCount"), static_cast<int64_t>(questions.size())},
                           {s("status"), s(ExamStatus::published)}};
  QCoro::Task<> patch = exams.patchExamMetadata(examId, publish);
  co_await std::move(patch);
  co_return *existed ? Outcome::replaced : Outcome::created;
}

}  // namespace zel::app
