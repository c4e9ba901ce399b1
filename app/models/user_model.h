#pragma once
// The profile of one account: users/{uid}.
#include <QString>
#include <optional>

#include "app/core/date_time.h"
#include "app/models/status_words.h"
#include "platform/base/value.h"

namespace zel::app {

struct UserModel {
  QString id;
  QString name;
  QString email;
  QString role = QString::fromLatin1(UserRole::student);  // "admin" or "student"
  bool isActive = true;  // false: access paused by an administrator
  std::optional<QString> rollNo;
  std::optional<QString> photoUrl;
  std::optional<DateTime> createdAt;
  std::optional<int64_t> age;
  std::optional<QString> mobile;
  std::optional<QString> currentClass;
  std::optional<QString> heardAbout;
  std::optional<QString> heardAboutOther;
  bool onboardingCompleted = false;
  std::optional<DateTime> onboardingCompletedAt;

  // Throws DocumentFormatError when "role" holds something other than text: who is an
  // administrator must never be guessed.
  static UserModel fromDoc(const QString& id, const Value::Map& data);

  bool isAdmin() const { return role == QLatin1String(UserRole::admin); }
  bool needsOnboarding() const { return !isAdmin() && !onboardingCompleted; }

  friend bool operator==(const UserModel&, const UserModel&) = default;
};

}  // namespace zel::app
