/*
 * Implements the sign-in form checks: a regular-expression test of the trimmed e-mail, and two
 * rules that give nullopt on success or a fixed message.
 */
#include "app/screens/auth/auth_rules.h"

#include <QRegularExpression>

namespace zel::app {

bool matchesEmailPattern(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
  return pattern.match(text.trimmed()).hasMatch();
}

std::optional<QString> emailRule(const std::optional<QString>& value) {
  if (value && matchesEmailPattern(*value)) return std::nullopt;
  return QStringLiteral("Enter a valid email");
}

std::optional<QString> passwordRule(const std::optional<QString>& value) {
  // Counts code points through toUcs4, so a character outside the BMP counts once rather than as
  // two UTF-16 units.
  if (value && value->toUcs4().size() >= kMinPasswordLength) return std::nullopt;
  return QStringLiteral("Min 6 characters");
}

}  // namespace zel::app
