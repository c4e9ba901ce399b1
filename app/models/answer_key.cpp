/*
 * Reads one answer-key document's "correct" field as option ids. The question id is used only in
 * the error text.
 */
#include "app/models/answer_key.h"

#include "app/models/document_format_error.h"
#include "app/models/value_readers.h"

namespace zel::app {

QStringList answerKeyFromDoc(const QString& questionId, const Value::Map& data) {
  const auto it = data.find(QStringLiteral("correct"));
  if (it == data.end() || it->second.isNull()) return {};
  if (!it->second.isList())
    throw DocumentFormatError(QStringLiteral("The answer key of question %1 is not a list.").arg(questionId));
  return readers::_asList<QString>(it->second);
}

}  // namespace zel::app
