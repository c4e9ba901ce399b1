#pragma once
// The secret each exam's answer-key hash is keyed with (see app/core/key_hash.h), kept in
// "examSecrets"/{examId} as {"keySecret": 64 lowercase hexadecimal digits}. Only administrators
// may read or write that collection, so what a student reads of an exam (its "keyHash") cannot
// be tested against guessed keys.
//
// The secret is drawn from the secure random source on the first save of an exam's keys and
// never changes afterwards: a new secret would turn every stored hash into a mismatch.
//
// Errors: the database's CloudException codes; DocumentFormatError when the stored secret is
// not a secret (it is never silently replaced: the hash it keyed would no longer check).
// Both calls run on the UI thread like every service call.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "platform/cloud/firestore.h"

namespace zel::app {

// The exam's secret, or none when it has none yet.
QCoro::Task<std::optional<QByteArray>> readExamKeySecret(cloud::Firestore db, QString examId);

// The exam's secret, created when it has none. Created in a transaction that reads the document
// first, so two editors saving the same exam at once end with one secret, the same for both.
QCoro::Task<QByteArray> ensureExamKeySecret(cloud::Firestore db, QString examId);

}  // namespace zel::app
