#pragma once
// The answer-key hash: HMAC-SHA256 over a canonical JSON text of an exam's keys, keyed with the
// exam's own random secret. It is stored with the exam when the editor saves the keys and
// checked before official grading, so keys changed behind the editor's back never produce
// official grades.
//
// Why keyed: every student reads a published exam whole, "keyHash" included, and a paper's key
// space is small (four options to the power of the questions). A plain digest lets a student
// try every key offline until one matches; a digest keyed with 32 random bytes that only
// administrators can read (the exam service keeps them in "examSecrets"/{examId}) cannot be
// tested without the secret.
//
// Pure functions with no state; any thread.
#include <QByteArray>
#include <QString>
#include <optional>

#include "app/models/answer_key.h"

namespace zel::app {

// The length of an exam's key secret, in bytes.
inline constexpr int kKeySecretBytes = 32;

// 64 lowercase hexadecimal digits. Depends only on which ids map to which sets of ids, and on
// the secret; not on any order. Sorts every list of `keys` in place (ascending by UTF-16 code
// units), so that the key documents written from the same map are stored in order.
// Throws std::invalid_argument when `secret` is not kKeySecretBytes long: a short or empty key
// would bring back the offline guessing the secret is there to stop.
QString computeKeyHash(AnswerKeys& keys, const QByteArray& secret);
// The same digest, leaving the caller's map as it is.
QString computeKeyHash(const AnswerKeys& keys, const QByteArray& secret);

// The canonical text that is hashed: {"q1":["a","b"],"q2":[]} with members and elements in
// ascending UTF-16 order and no white space. Lists are taken as given (sorted by the caller).
QString canonicalKeyJson(const AnswerKeys& sortedKeys);

// The secret as stored (64 lowercase hexadecimal digits), and back. A stored text that is not
// exactly such a secret reads as none.
QString keySecretText(const QByteArray& secret);
std::optional<QByteArray> keySecretFromText(const QString& text);

}  // namespace zel::app
