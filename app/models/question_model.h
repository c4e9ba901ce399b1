#pragma once
// One question of an exam: exams/{examId}/questions/{questionId}, with its options.
#include <QList>
#include <QString>
#include <optional>

#include "app/models/status_words.h"
#include "platform/base/value.h"

namespace zel::app {

struct QuestionOption {
  QString id;
  QString text;

  static QuestionOption fromMap(const Value::Map& map);
  Value::Map toMap() const;

  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

struct QuestionModel {
  QString id;
  int64_t order = 0;  // 0-based position in the paper
  QString type = QString::fromLatin1(QuestionType::mcq);
  QString text;
  std::optional<QString> imageUrl;
  double marks = 1;
  QList<QuestionOption> options;

  // Elements of "options" that are not maps are skipped.
  static QuestionModel fromDoc(const QString& id, const Value::Map& data);
  Value::Map toMap() const;

  bool isMulti() const { return type == QLatin1String(QuestionType::multi); }

  friend bool operator==(const QuestionModel&, const QuestionModel&) = default;
};

}  // namespace zel::app
