#pragma once
// The answer keys of an exam: exams/{examId}/keys/{questionId} = {"correct": [option ids]}.
#include <QString>
#include <QStringList>
#include <map>

#include "platform/base/value.h"

namespace zel::app {

// Question id → ids of its correct options.
using AnswerKeys = std::map<QString, QStringList>;

// The text elements of a key document's "correct" (absent → empty list). A "correct" that is
// present but not a list throws DocumentFormatError: grading against a guessed key is worse
// than not grading.
QStringList answerKeyFromDoc(const QString& questionId, const Value::Map& data);

}  // namespace zel::app
