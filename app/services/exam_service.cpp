/*
 * Stores and reads exams, their questions and their answer keys, and uploads question images.
 * Exams live in "exams", with "questions" and "keys" subcollections keyed by question id. Writes
 * that touch several documents are gathered as _BatchOp closures and committed in chunks by
 * _commitChunks, ordered so that each chunk boundary leaves a known state. saveQuestions compares
 * the new paper with what is stored, writes only what changed, and ends with a keyed hash made
 * from the exam's secret. An image goes either to the configured image host as a multipart POST,
 * read through exchange with a timeout and a reply-size cap, or to the school's server.
 */
#include "app/services/exam_service.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <map>
#include <set>
#include <sodium.h>

#include "app/core/key_hash.h"
#include "app/models/status_words.h"
#include "app/services/exam_secret.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/cloud/server_images.h"

namespace zel::app {

namespace {

// Text is decoded as UTF-8 because several messages below contain an em dash.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

const char kImageTooLarge[] = "Image is larger than 5 MB — pick a smaller one.";
const char kUnexpectedResponse[] = "Image upload failed — unexpected response.";
const char kUploadNotSetUp[] = "Image upload is not set up on this installation.";
const char kImageUnreadable[] = "The image file could not be read.";

// Ids become path segments: one that could reach another document is refused before any write.
void checkId(const QString& id, const char* what) {
  // The 1500-byte limit applies to the UTF-8 form, so an id made of non-ASCII characters reaches
  // it with fewer characters.
  if (id.isEmpty() || id.contains(QLatin1Char('/')) || id == QLatin1String(".") || id == QLatin1String("..") ||
      id.toUtf8().size() > 1500)
    throw CloudException(s("invalid-argument"), s("Not a valid ") + s(what) + s(" id: \"") + id + s("\"."));
}

Value textList(const QStringList& list) {
  Value::List out;
  out.reserve(size_t(list.size()));
  for (const auto& t : list) out.emplace_back(t);
  return Value(std::move(out));
}

// Each document becomes an ExamModel carrying its id, and the list keeps the query's order.
QList<ExamModel> examsOf(const cloud::QuerySnapshot& snapshot) {
  QList<ExamModel> out;
  out.reserve(qsizetype(snapshot.size()));
  for (const auto& doc : snapshot.docs()) out.append(ExamModel::fromDoc(doc.id(), doc.data()));
  return out;
}

// Each op captures its reference and data by value, so it can be applied to whichever batch its
// chunk falls into, after the caller's locals are gone.
ExamService::_BatchOp setOp(cloud::DocumentReference ref, Value::Map data) {
  return {[ref = std::move(ref), data = std::move(data)](cloud::WriteBatch& b) { b.set(ref, data); }};
}
ExamService::_BatchOp updateOp(cloud::DocumentReference ref, Value::Map data) {
  return {[ref = std::move(ref), data = std::move(data)](cloud::WriteBatch& b) { b.update(ref, data); }};
}
ExamService::_BatchOp deleteOp(cloud::DocumentReference ref) {
  return {[ref = std::move(ref)](cloud::WriteBatch& b) { b.delete_(ref); }};
}

// Returns bytes random bytes as twice as many lowercase hex digits; for example, 6 bytes give 12
// characters.
QString randomHex(int bytes) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw CloudException(s("internal"), s("The secure random source is unavailable."));
  QByteArray raw(bytes, Qt::Uninitialized);
  randombytes_buf(raw.data(), size_t(raw.size()));
  return QString::fromLatin1(raw.toHex());
}

// ---- the upload's HTTP exchange ----------------------------------------------------------

struct Transfer {
  Completer<void> headers;  // status and headers are in (or the reply ended)
  Completer<void> done;     // the reply ended
  QByteArray body;
  // This is set once the body passes the cap. After that, later reads stop and the reply is
  // aborted.
  bool tooLarge = false;
};

// A status of 0 means no HTTP status arrived, and networkError then holds the reply's error text.
struct HttpOutcome {
  int status = 0;
  QByteArray body;
  bool tooLarge = false;
  QString networkError;
};

QCoro::Task<HttpOutcome> exchange(QNetworkReply* rawReply, int timeoutMs, qint64 maxBytes) {
  // The QPointer becomes null once the reply is destroyed, and every handler below checks it
  // before touching the reply.
  QPointer<QNetworkReply> reply(rawReply);
  auto t = std::make_shared<Transfer>();
  // metaDataChanged marks the headers as in. readyRead and finished mark them too, for replies
  // whose data arrives without that signal.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [t] { t->headers.complete(); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [t, reply, maxBytes] {
    t->headers.complete();
    if (!reply || t->tooLarge || !reply->isOpen()) return;
    // Each read takes at most one byte beyond the cap. For example, with maxBytes 1000 and 990
    // bytes held, it reads up to 11 more; reaching 1001 marks the reply too large without
    // buffering the rest.
    t->body += reply->read(maxBytes + 1 - t->body.size());
    if (t->body.size() > maxBytes) {
      t->tooLarge = true;
      // tooLarge is set before abort, so the finished handler that follows reads nothing more.
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [t, reply, maxBytes] {
    if (reply && !t->tooLarge && reply->isOpen()) {
      t->body += reply->read(maxBytes + 1 - t->body.size());
      // Picks up data still buffered when the reply ends, under the same one-byte-over rule.
      t->tooLarge = t->body.size() > maxBytes;
    }
    t->headers.complete();
    t->done.complete();
  });
  // If the reply is destroyed before it ends, both waits fail with a cancelled error instead of
  // running out their timeouts.
  QObject::connect(reply, &QObject::destroyed, [t] {
    const auto gone = std::make_exception_ptr(CloudException(s("cancelled"), s("The upload was cancelled.")));
    t->headers.completeError(gone);
    t->done.completeError(gone);
  });
  // Whatever happens below, the reply goes: aborted when still running, released later (never
  // from inside one of its own signals).
  struct Release {
    QPointer<QNetworkReply> r;
    ~Release() {
      if (!r) return;
      if (r->isRunning()) r->abort();
      r->deleteLater();
    }
  } release{reply};

  const std::chrono::milliseconds limit(timeoutMs);
  // Each wait has its own limit, so a reply can take up to twice timeoutMs in all: first the
  // headers, then the rest of the body.
  co_await withTimeout(t->headers.future(), limit);
  co_await withTimeout(t->done.future(), limit);
  HttpOutcome out;
  out.tooLarge = t->tooLarge;
  out.body = t->body;
  if (reply) {
    // A reply that never produced an HTTP status reads as 0, which is how a network failure is
    // told apart from an HTTP error status.
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (out.status == 0) out.networkError = reply->errorString();
  }
  co_return out;
}

}  // namespace

// ---- ExamService -----------------------------------------------------------------------------

ExamService::ExamService() : ExamService(cloud::Firestore()) {}
ExamService::ExamService(cloud::Firestore db) : db_(std::move(db)) {}
ExamService::~ExamService() = default;

cloud::CollectionReference ExamService::_exams() const { return db_.collection(s("exams")); }
cloud::CollectionReference ExamService::_questions(const QString& examId) const {
  return _exams().doc(examId).collection(s("questions"));
}
cloud::CollectionReference ExamService::_keys(const QString& examId) const {
  return _exams().doc(examId).collection(s("keys"));
}

// keys is passed by non-const reference, so hashing can reorder the caller's lists; saveQuestions
// then stores them in that order.
QString ExamService::computeKeyHash(AnswerKeys& keys, const QByteArray& secret) {
  return app::computeKeyHash(keys, secret);
}

Stream<QList<ExamModel>> ExamService::watchAllExams() const {
  // Returns at most kListLimit exams, newest first. Each snapshot is turned into a fresh list.
  return _exams().orderBy(s("createdAt"), true).limit(kListLimit).snapshots().map(&examsOf);
}

Stream<QList<ExamModel>> ExamService::watchPublishedExams() const {
  return _exams()
      .where(s("status"), Value(s(ExamStatus::published)))
      .orderBy(s("createdAt"), true)
      .limit(kListLimit)
      .snapshots()
      .map(&examsOf);
}

QCoro::Task<QString> ExamService::saveExam(ExamModel exam) {
  Value::Map map = exam.toMap();
  // An exam with an id is updated in place, and update fails when the document is missing. An exam
  // without an id gets a generated id and a server-set createdAt.
  if (!exam.id.isEmpty()) {
    checkId(exam.id, "exam");
    co_await _exams().doc(exam.id).update(map);
    co_return exam.id;
  }
  map[s("createdAt")] = Value::serverTimestamp();
  const cloud::DocumentReference created = co_await _exams().add(map);
  co_return created.id();
}

QCoro::Task<> ExamService::saveQuestions(QString examId, QList<QuestionModel> questions, AnswerKeys keys) {
  checkId(examId, "exam");
  // newIds first serves as the duplicate check, and later as the set of ids whose stored documents
  // are kept.
  std::set<QString> newIds;
  for (const auto& q : questions) {
    checkId(q.id, "question");
    if (!newIds.insert(q.id).second)
      throw CloudException(s("invalid-argument"), s("The question id \"") + q.id + s("\" occurs twice in the paper."));
  }

  // Both subcollections are read in full, so unchanged documents can be skipped and removed
  // questions can be found.
  const cloud::QuerySnapshot oldQuestions = co_await _questions(examId).get();
  const cloud::QuerySnapshot oldKeys = co_await _keys(examId).get();
  std::map<QString, Value> storedQuestions;
  for (const auto& d : oldQuestions.docs()) storedQuestions.emplace(d.id(), Value(d.data()));
  std::map<QString, Value> storedKeys;
  for (const auto& d : oldKeys.docs()) storedKeys.emplace(d.id(), Value(d.data()));

  // Exactly what the key documents will hold, hashed (and so sorted) before anything is written.
  AnswerKeys written;
  for (const auto& q : questions) {
    auto it = keys.find(q.id);
    // A question without a key entry gets an empty key list, so every question gets a key
    // document. Keys for ids that are not in the paper are dropped.
    written[q.id] = it != keys.end() ? it->second : QStringList{};
  }
  QCoro::Task<QByteArray> securing = ensureExamKeySecret(db_, examId);
  const QByteArray secret = co_await std::move(securing);
  // The hash is taken over written, so it describes exactly the lists about to be stored, in the
  // order hashing leaves them.
  const QString hash = computeKeyHash(written, secret);

  std::vector<_BatchOp> ops;
  // New and changed documents first: until they are all in, the old paper stays whole.
  for (qsizetype k = 0; k < questions.size(); ++k) {
    const QuestionModel& q = questions[k];
    Value::Map question = q.toMap();
    // The stored order is the list position, replacing the model's own value, so loadQuestions
    // returns the paper in the order given here.
    question[s("order")] = Value(int64_t(k));
    auto sq = storedQuestions.find(q.id);
    // A question equal, field by field, to its stored document is not rewritten. Saving an
    // unchanged paper again writes only the hash and updatedAt.
    if (sq == storedQuestions.end() || !(sq->second == Value(question)))
      ops.push_back(setOp(_questions(examId).doc(q.id), std::move(question)));
    Value::Map key;
    key[s("correct")] = textList(written[q.id]);
    auto sk = storedKeys.find(q.id);
    if (sk == storedKeys.end() || !(sk->second == Value(key))) ops.push_back(setOp(_keys(examId).doc(q.id), std::move(key)));
  }
  // Then the documents whose questions left the paper.
  for (const auto& d : oldQuestions.docs()) {
    if (!newIds.count(d.id())) ops.push_back(deleteOp(_questions(examId).doc(d.id())));
  }
  for (const auto& d : oldKeys.docs()) {
    if (!newIds.count(d.id())) ops.push_back(deleteOp(_keys(examId).doc(d.id())));
  }
  // The hash last: it only ever describes keys that are all stored.
  Value::Map sealed;
  sealed[s("keyHash")] = Value(hash);
  sealed[s("updatedAt")] = Value::serverTimestamp();
  // This is update, not set: the exam document must already exist, and its other fields stay as
  // they are.
  ops.push_back(updateOp(_exams().doc(examId), std::move(sealed)));
  co_await _commitChunks(std::move(ops));
}

QCoro::Task<> ExamService::_commitChunks(std::vector<_BatchOp> ops) {
  // Chunks are committed one after another, each as its own atomic batch. A failure stops the
  // remaining chunks while earlier ones stay written, so the order of ops decides what a partial
  // save leaves.
  for (size_t offset = 0; offset < ops.size(); offset += kBatchSize) {
    cloud::WriteBatch batch = db_.batch();
    const size_t end = std::min(ops.size(), offset + size_t(kBatchSize));
    for (size_t i = offset; i < end; ++i) ops[i].apply(batch);
    co_await batch.commit();
  }
}

QCoro::Task<QList<QuestionModel>> ExamService::loadQuestions(QString examId) {
  checkId(examId, "exam");
  // Sorted by the order field that saveQuestions writes.
  const cloud::QuerySnapshot snap = co_await _questions(examId).orderBy(s("order")).get();
  QList<QuestionModel> out;
  out.reserve(qsizetype(snap.size()));
  for (const auto& d : snap.docs()) out.append(QuestionModel::fromDoc(d.id(), d.data()));
  co_return out;
}

QCoro::Task<AnswerKeys> ExamService::loadKeys(QString examId) {
  checkId(examId, "exam");
  const cloud::QuerySnapshot snap = co_await _keys(examId).get();
  AnswerKeys out;
  // Each key document is parsed under its document id, which is the question id.
  for (const auto& d : snap.docs()) out[d.id()] = answerKeyFromDoc(d.id(), d.data());
  co_return out;
}

QCoro::Task<cloud::DocumentSnapshot> ExamService::getExamRaw(QString examId) {
  checkId(examId, "exam");
  cloud::DocumentSnapshot snap = co_await _exams().doc(examId).get();
  co_return snap;
}

QCoro::Task<> ExamService::patchExamMetadata(QString examId, Value::Map fields) {
  // An empty patch writes nothing and returns before the id check.
  if (fields.empty()) co_return;
  checkId(examId, "exam");
  for (auto& [key, value] : fields) {
    // A null value removes that field from the exam document instead of storing null.
    if (value.isNull()) value = Value::deleteField();
  }
  co_await _exams().doc(examId).update(fields);
}

QCoro::Task<> ExamService::setStatus(QString examId, QString status) {
  checkId(examId, "exam");
  Value::Map data;
  data[s("status")] = Value(status);
  co_await _exams().doc(examId).update(data);
}

QCoro::Task<> ExamService::setResultsPublished(QString examId, bool published) {
  checkId(examId, "exam");
  Value::Map data;
  data[s("resultsPublished")] = Value(published);
  co_await _exams().doc(examId).update(data);
}

QCoro::Task<> ExamService::setAttemptCount(QString examId, int64_t count) {
  checkId(examId, "exam");
  Value::Map data;
  data[s("attemptCount")] = Value(count);
  co_await _exams().doc(examId).update(data);
}

QCoro::Task<> ExamService::deleteExam(QString examId, bool force) {
  checkId(examId, "exam");
  // The attempts are read in full, not just counted, because with force each one is deleted.
  const cloud::QuerySnapshot attempts =
      co_await db_.collection(s("attempts")).where(s("examId"), Value(examId)).get();
  if (!attempts.empty() && !force) {
    // Without force, a single attempt is enough to refuse the deletion before anything is written.
    throw AppException(s("Cannot delete: this exam has ") + QString::number(attempts.size()) +
                       s(" submission(s). Mark it as closed instead, or confirm permanent deletion."));
  }
  std::vector<_BatchOp> ops;
  for (const auto& a : attempts.docs()) ops.push_back(deleteOp(a.reference()));
  // The count is reset to 0 only after every attempt chunk has been committed.
  co_await _commitChunks(std::move(ops));
  if (!attempts.empty()) {
    bool examGone = false;
    Value::Map reset;
    reset[s("attemptCount")] = Value(0);
    try {
      co_await _exams().doc(examId).update(reset);
    } catch (const CloudException& e) {
      // An exam document already gone has no count to reset; its questions and keys still go.
      if (e.code() != QLatin1String("not-found")) throw;
      examGone = true;
    }
    if (examGone) qDebug().noquote() << "deleteExam: exam document already gone:" << examId;
  }
  co_await _deleteInChunks(examId);
}

QCoro::Task<> ExamService::_deleteInChunks(QString examId) {
  const cloud::QuerySnapshot questions = co_await _questions(examId).get();
  const cloud::QuerySnapshot keys = co_await _keys(examId).get();
  std::vector<_BatchOp> ops;
  for (const auto& d : questions.docs()) ops.push_back(deleteOp(d.reference()));
  for (const auto& d : keys.docs()) ops.push_back(deleteOp(d.reference()));
  // The exam document goes after its questions and keys, in the same sequence of chunks.
  ops.push_back(deleteOp(_exams().doc(examId)));
  // The secret after the exam: while the exam's hash exists it can still be checked.
  ops.push_back(deleteOp(db_.collection(s("examSecrets")).doc(examId)));
  co_await _commitChunks(std::move(ops));
}

// ---- question images ---------------------------------------------------------------------------

QNetworkAccessManager* ExamService::network() {
  // The network manager is created on the first upload and owned by the service, so it lives as
  // long as the service does.
  if (!network_) network_ = std::make_unique<QNetworkAccessManager>();
  return network_.get();
}

QCoro::Task<QString> ExamService::uploadQuestionImage(QByteArray bytes) {
  // The size is checked before any request, so an oversized image never leaves the machine.
  if (bytes.size() > kMaxImageBytes) throw AppException(s(kImageTooLarge));
  const ImageHostSettings cfg = ImageHostSettings::current();
  // The name joins the time in milliseconds with 12 random hex digits, so two uploads in the same
  // millisecond still get different names.
  const QString fileName =
      s("question_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('_') + randomHex(6) + s(".jpg");
  // A non-empty problem() means the outside host cannot be used; only in that case is the school's
  // server tried.
  if (const QString why = cfg.problem(); !why.isEmpty()) {
    // No outside host: a school's server keeps the images itself.
    if (!cfg.schoolServer.isEmpty()) co_return co_await _uploadToSchoolServer(cfg, std::move(bytes), fileName);
    qWarning().noquote() << "image upload refused:" << why;
    throw AppException(s(kUploadNotSetUp));
  }

  QUrl url = cfg.apiOrigin;
  url.setPath(s("/v1_1/") + cfg.cloudName + s("/image/upload"));

  // The multipart is parented to the reply below, so it is deleted together with the reply.
  auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  QHttpPart preset;
  preset.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArrayLiteral("form-data; name=\"upload_preset\""));
  preset.setBody(cfg.uploadPreset.toUtf8());
  multipart->append(preset);
  QHttpPart file;
  file.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
  file.setHeader(QNetworkRequest::ContentDispositionHeader,
                 QByteArray("form-data; name=\"file\"; filename=\"") + fileName.toLatin1() + '"');
  file.setBody(bytes);
  multipart->append(file);

  QNetworkRequest request(url);
  QNetworkReply* reply = network()->post(request, multipart);
  multipart->setParent(reply);
  const HttpOutcome outcome = co_await exchange(reply, cfg.timeoutMs, cfg.maxReplyBytes);

  // The checks run in this order: no status, then a status other than 200, then an oversized body,
  // then the JSON. An oversized reply with status 200 is therefore reported as unexpected.
  if (outcome.status == 0) throw CloudException(s("network-request-failed"), outcome.networkError);
  if (outcome.status != 200) throw AppException(s("Image upload failed (HTTP ") + QString::number(outcome.status) + s(")."));
  if (outcome.tooLarge) throw AppException(s(kUnexpectedResponse));
  const QJsonDocument doc = QJsonDocument::fromJson(outcome.body);
  if (!doc.isObject()) throw AppException(s(kUnexpectedResponse));
  const QJsonValue secureUrl = doc.object().value(QLatin1String("secure_url"));
  // StrictMode rejects malformed URL text instead of correcting it.
  const QUrl address(secureUrl.toString(), QUrl::StrictMode);
  // The address is shown to every student: only a well-formed https link is taken.
  if (!secureUrl.isString() || !address.isValid() || address.scheme() != QLatin1String("https") ||
      address.host().isEmpty())
    throw AppException(s(kUnexpectedResponse));
  co_return secureUrl.toString();
}

QCoro::Task<QString> ExamService::_uploadToSchoolServer(ImageHostSettings cfg, QByteArray bytes, QString fileName) {
  QString id;
  try {
    id = co_await cloud::ServerImages::upload(std::move(bytes), fileName);
  } catch (const CloudException& e) {
    qWarning().noquote() << "image upload to the school's server failed:" << e.text();
    if (e.code() == QLatin1String("permission-denied")) throw AppException(s("Only administrators can upload images."));
    if (e.code() == QLatin1String("failed-precondition")) throw AppException(e.message());
    if (e.code() == QLatin1String("invalid-argument")) throw AppException(e.message());
    // Every other code, network failures included, gets the same try-again message.
    throw AppException(s("The school's server cannot be reached right now — try again in a moment."));
  }
  QUrl address = cfg.schoolServer;
  address.setPath(s("/images/") + id);
  // The built address must give a non-empty id back from schoolImageId; otherwise the server's
  // answer counts as unexpected.
  if (cfg.schoolImageId(address).isEmpty()) throw AppException(s(kUnexpectedResponse));
  co_return address.toString();
}

QCoro::Task<QString> ExamService::uploadQuestionImageFile(QString path) {
  const QFileInfo info(path);
  // A missing path or a directory fails here, before anything is opened.
  if (!info.isFile()) throw AppException(s(kImageUnreadable));
  if (info.size() > kMaxImageBytes) throw AppException(s(kImageTooLarge));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw AppException(s(kImageUnreadable));
  // One byte more than allowed tells a file that grew since its size was checked.
  QByteArray bytes = file.read(kMaxImageBytes + 1);
  file.close();
  // A file that grew past the limit after the size check is caught here.
  if (bytes.size() > kMaxImageBytes) throw AppException(s(kImageTooLarge));
  const QString address = co_await uploadQuestionImage(std::move(bytes));
  co_return address;
}

}  // namespace zel::app
