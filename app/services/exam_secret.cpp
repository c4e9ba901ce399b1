/*
 * Reads and creates the per-exam key secret, stored as text in "examSecrets". secretOf turns a
 * snapshot into the secret: a missing document gives none, and an unparsable field is an error.
 * ensureExamKeySecret tries a plain read first. Only when that finds nothing does it run a
 * transaction that reads again and, if the secret is still absent, writes a fresh one drawn from
 * libsodium.
 */
#include "app/services/exam_secret.h"

#include <functional>
#include <sodium.h>

#include "app/core/key_hash.h"
#include "app/models/document_format_error.h"
#include "platform/base/errors.h"

namespace zel::app {

namespace {

const char kCollection[] = "examSecrets";
const char kField[] = "keySecret";

cloud::DocumentReference secretRef(const cloud::Firestore& db, const QString& examId) {
  return db.collection(QString::fromLatin1(kCollection)).doc(examId);
}

// None when there is no document; a document without a well-formed secret is refused.
std::optional<QByteArray> secretOf(const cloud::DocumentSnapshot& snap, const QString& examId) {
  if (!snap.exists()) return std::nullopt;
  const Value& text = snap[QString::fromLatin1(kField)];
  // A value that is not text and a value that does not parse both end in the same error.
  const std::optional<QByteArray> secret = text.isString() ? keySecretFromText(text.toString()) : std::nullopt;
  if (!secret) throw DocumentFormatError(QStringLiteral("The answer-key secret of exam %1 is damaged.").arg(examId));
  return secret;
}

QByteArray freshSecret() {
  // sodium_init runs once per process. A failed start is remembered, and every later call throws
  // as well.
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    throw CloudException(QStringLiteral("internal"), QStringLiteral("The secure random source is unavailable."));
  // The buffer starts uninitialised, and randombytes_buf then fills all kKeySecretBytes of it.
  QByteArray raw(kKeySecretBytes, Qt::Uninitialized);
  randombytes_buf(raw.data(), size_t(raw.size()));
  return raw;
}

QCoro::Task<QByteArray> ensureInTransaction(cloud::Transaction& tx, cloud::DocumentReference ref, QString examId) {
  const cloud::DocumentSnapshot snap = co_await tx.get(ref);
  // Reading inside the transaction means a secret another editor wrote after the plain read is
  // returned, not replaced.
  if (std::optional<QByteArray> existing = secretOf(snap, examId)) co_return *existing;
  const QByteArray secret = freshSecret();
  // set replaces the whole document, so the secret text is its only field.
  tx.set(ref, {{QString::fromLatin1(kField), keySecretText(secret)}});
  co_return secret;
}

}  // namespace

QCoro::Task<std::optional<QByteArray>> readExamKeySecret(cloud::Firestore db, QString examId) {
  const cloud::DocumentReference ref = secretRef(db, examId);
  const cloud::DocumentSnapshot snap = co_await ref.get();
  co_return secretOf(snap, examId);
}

QCoro::Task<QByteArray> ensureExamKeySecret(cloud::Firestore db, QString examId) {
  // Most saves find the secret already there: one plain read, no transaction.
  QCoro::Task<std::optional<QByteArray>> reading = readExamKeySecret(db, examId);
  if (const std::optional<QByteArray> existing = co_await std::move(reading)) co_return *existing;
  const cloud::DocumentReference ref = secretRef(db, examId);
  // A named body, never a temporary inside the co_await operand (gcc 12 destroys those twice).
  std::function<QCoro::Task<QByteArray>(cloud::Transaction&)> body = [ref, examId](cloud::Transaction& tx) {
    return ensureInTransaction(tx, ref, examId);
  };
  QCoro::Task<QByteArray> run = db.runTransaction<QByteArray>(std::move(body));
  const QByteArray secret = co_await std::move(run);
  co_return secret;
}

}  // namespace zel::app
