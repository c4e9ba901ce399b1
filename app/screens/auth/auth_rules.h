#pragma once
// The input rules of the sign-in forms, shared by the login and registration screens and the
// profile tab's password change. A rule gives nullopt for an accepted value and its message
// otherwise; an absent value fails both.
#include <QString>
#include <optional>

namespace zel::app {

// The trimmed text is one "@" between a non-empty name and a dotted domain, without spaces.
bool matchesEmailPattern(const QString& text);

// "Enter a valid email" unless the value matches the e-mail pattern.
std::optional<QString> emailRule(const std::optional<QString>& value);
// "Min 6 characters" unless the value has at least 6 characters as typed (not trimmed).
std::optional<QString> passwordRule(const std::optional<QString>& value);

inline constexpr int kMinPasswordLength = 6;

}  // namespace zel::app
