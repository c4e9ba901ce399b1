/*
 * Converts a question document and its option maps to models and back. toMap leaves out the id,
 * which fromDoc takes separately, and writes the options as a list of id/text maps.
 */
#include "app/models/question_model.h"

#include "app/models/value_readers.h"

namespace zel::app {

using namespace readers;

QuestionOption QuestionOption::fromMap(const Value::Map& map) {
  return QuestionOption{_asText(fieldOf(map, "id")), _asText(fieldOf(map, "text"))};
}

Value::Map QuestionOption::toMap() const { return {{QStringLiteral("id"), id}, {QStringLiteral("text"), text}}; }

QuestionModel QuestionModel::fromDoc(const QString& id, const Value::Map& data) {
  QuestionModel q;
  q.id = id;
  q.order = _asInt(fieldOf(data, "order"), 0);
  q.type = textOr(fieldOf(data, "type"), QString::fromLatin1(QuestionType::mcq));
  q.text = _asText(fieldOf(data, "text"));
  q.imageUrl = optionalText(fieldOf(data, "imageUrl"));
  // A question without numeric marks is worth 1, and one without a text type is mcq.
  q.marks = numberOr(fieldOf(data, "marks"), 1);
  for (const Value::Map& option : _asList<Value::Map>(fieldOf(data, "options")))
    q.options.append(QuestionOption::fromMap(option));
  return q;
}

Value::Map QuestionModel::toMap() const {
  Value::List optionList;
  // QList sizes are signed, hence the cast for reserve.
  optionList.reserve(static_cast<size_t>(options.size()));
  for (const QuestionOption& o : options) optionList.emplace_back(o.toMap());
  Value::Map m{
      {QStringLiteral("order"), order},
      {QStringLiteral("type"), type},
      {QStringLiteral("text"), text},
      {QStringLiteral("marks"), marks},
      {QStringLiteral("options"), std::move(optionList)},
  };
  // An absent image leaves the key out rather than storing null.
  if (imageUrl) m[QStringLiteral("imageUrl")] = *imageUrl;
  return m;
}

}  // namespace zel::app
