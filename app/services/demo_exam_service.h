#pragma once
// The demo exam an administrator can load from the settings page: a free, published
// four-question general-knowledge quiz that students can start at once.
//
// The demo lives under one fixed id with fixed question ids, so loading it again rewrites the
// same documents instead of adding a second exam, two administrators loading it at the same
// time end with one exam, and an exam of the same title that someone wrote by hand is never
// touched. Once students have attempts at the demo it is refused (AppException, nothing
// written): replacing its paper would change what their answers are graded against.
//
// Runs on the UI thread; database failures pass on unchanged. The steps are not atomic as a
// whole: a failure part-way leaves what was written, and loading again completes it.
#include <QCoro/QCoroTask>
#include <QList>

#include "app/models/answer_key.h"
#include "app/models/exam_model.h"
#include "app/models/question_model.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class DemoExamService {
 public:
  // Over the default cloud app's database.
  DemoExamService();
  explicit DemoExamService(cloud::Firestore db);

  enum class Outcome { created, replaced };

  // Creates the demo exam (a draft) unless it exists, writes its paper and keys, then sets its
  // question count and publishes it. An existing demo keeps its stored exam fields.
  QCoro::Task<Outcome> seed();

  static ExamModel demoExam();
  static QList<QuestionModel> demoQuestions();
  static AnswerKeys demoKeys();

  static constexpr char kExamId[] = "demo-general-knowledge";
  static constexpr char kTitle[] = "General Knowledge Quiz (Demo)";
  static const char kHasAttempts[];

 private:
  cloud::Firestore db_;
};

}  // namespace zel::app
