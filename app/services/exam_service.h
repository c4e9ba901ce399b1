#pragma once
// The administrators' store of exams: exams/{examId} with its "questions" and "keys", the
// frozen hash of the keys, status and result release, the attempt counter, deletion of an exam
// with everything under it, and question images at the outside image host.
//
// Multi-document changes go out in write batches of 400, committed one after another: they are
// not atomic as a whole, so each is ordered to stay safe when it stops half-way.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "app/models/answer_key.h"
#include "app/models/exam_model.h"
#include "app/models/question_model.h"
#include "app/services/image_host_settings.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class ExamService {
 public:
  // Over the default cloud app's database.
  ExamService();
  explicit ExamService(cloud::Firestore db);
  ~ExamService();
  ExamService(const ExamService&) = delete;
  ExamService& operator=(const ExamService&) = delete;

  // All exams / the published ones, newest first, at most 200; exams without "createdAt" take
  // no part.
  Stream<QList<ExamModel>> watchAllExams() const;
  Stream<QList<ExamModel>> watchPublishedExams() const;

  // Updates the exam (it must exist) when it has an id, else creates it with "createdAt";
  // returns the id.
  QCoro::Task<QString> saveExam(ExamModel exam);

  // Replaces the paper and its keys and freezes the keys' hash, keyed with the exam's secret
  // (created on the first save, see exam_secret.h). Writes the new and changed
  // question and key documents first, then deletes the ones whose ids are gone, and sets
  // "keyHash" last: a save that fails part-way loses none of the exam's questions and leaves
  // the old hash, which no longer matches, so grading refuses until the exam is saved again.
  // The hash covers exactly the keys written: one entry per saved question, its key list or an
  // empty one. Each key document's "correct" is stored in ascending order.
  QCoro::Task<> saveQuestions(QString examId, QList<QuestionModel> questions, AnswerKeys keys);

  // The paper by "order".
  QCoro::Task<QList<QuestionModel>> loadQuestions(QString examId);
  // Question id → correct option ids. Throws DocumentFormatError on a "correct" that is no list.
  QCoro::Task<AnswerKeys> loadKeys(QString examId);
  QCoro::Task<cloud::DocumentSnapshot> getExamRaw(QString examId);

  // One update; a null value removes its key. An empty map writes nothing.
  QCoro::Task<> patchExamMetadata(QString examId, Value::Map fields);
  QCoro::Task<> setStatus(QString examId, QString status);
  QCoro::Task<> setResultsPublished(QString examId, bool published);
  QCoro::Task<> setAttemptCount(QString examId, int64_t count);

  // Refuses an exam with attempts unless force; then deletes the attempts, resets the count,
  // and deletes the questions, the keys, the exam and its key secret, in that order. Orders stay.
  QCoro::Task<> deleteExam(QString examId, bool force = false);

  // Uploads the image (at most kMaxImageBytes, sent unchanged) and returns its https address:
  // to the outside image host when one is set, else to the school's server of a school's
  // deployment (see image_host_settings.h).
  QCoro::Task<QString> uploadQuestionImage(QByteArray bytes);
  // The same for an image file: its size is checked before anything is read.
  QCoro::Task<QString> uploadQuestionImageFile(QString path);

  // The answer-key hash keyed with the exam's secret (sorts every list of keys in place).
  static QString computeKeyHash(AnswerKeys& keys, const QByteArray& secret);

  static constexpr int kBatchSize = 400;
  static constexpr qint64 kMaxImageBytes = 5242880;
  static constexpr int kListLimit = 200;

  // One deferred write of a multi-document change.
  struct _BatchOp {
    std::function<void(cloud::WriteBatch&)> apply;
  };

 private:
  cloud::CollectionReference _exams() const;
  cloud::CollectionReference _questions(const QString& examId) const;
  cloud::CollectionReference _keys(const QString& examId) const;
  QCoro::Task<> _commitChunks(std::vector<_BatchOp> ops);
  QCoro::Task<> _deleteInChunks(QString examId);
  QNetworkAccessManager* network();
  QCoro::Task<QString> _uploadToSchoolServer(ImageHostSettings cfg, QByteArray bytes, QString fileName);

  cloud::Firestore db_;
  std::unique_ptr<QNetworkAccessManager> network_;
};

}  // namespace zel::app
