#pragma once
// The answer-key hash: SHA-256 over a canonical JSON text of an exam's keys. It is stored with
// the exam when the editor saves the keys and checked before official grading, so keys changed
// behind the editor's back never produce official grades. The exam service exposes it as
// ExamService::computeKeyHash.
#include <QString>

#include "app/models/answer_key.h"

namespace zel::app {

// 64 lowercase hexadecimal digits. Depends only on which ids map to which sets of ids, not on
// any order. Sorts every list of `keys` in place (ascending by UTF-16 code units), so that the
// key documents written from the same map are stored in order.
QString computeKeyHash(AnswerKeys& keys);
// The same digest, leaving the caller's map as it is.
QString computeKeyHash(const AnswerKeys& keys);

// The canonical text that is hashed: {"q1":["a","b"],"q2":[]} with members and elements in
// ascending UTF-16 order and no white space. Lists are taken as given (sorted by the caller).
QString canonicalKeyJson(const AnswerKeys& sortedKeys);

}  // namespace zel::app
