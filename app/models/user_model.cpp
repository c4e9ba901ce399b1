/*
 * Reads a profile document into UserModel, refusing a non-text role and reducing every accepted
 * role value to either student or admin.
 */
#include "app/models/user_model.h"

#include "app/models/document_format_error.h"
#include "app/models/value_readers.h"

namespace zel::app {

using namespace readers;

UserModel UserModel::fromDoc(const QString& id, const Value::Map& data) {
  auto f = [&](const char* key) -> const Value& { return fieldOf(data, key); };
  const Value& role = f("role");
  // An absent or null role passes and becomes student; this check runs before any other field is
  // read.
  if (!role.isNull() && !role.isString())
    throw DocumentFormatError(QStringLiteral("The profile %1 has a role that is not text.").arg(id));
  UserModel u;
  u.id = id;
  u.name = _asText(f("name"));
  u.email = _asText(f("email"));
  // Only the exact text "admin" gives admin; "Admin" or any other text reads as student.
  u.role = QString::fromLatin1(role.toString() == QLatin1String(UserRole::admin) ? UserRole::admin : UserRole::student);
  u.isActive = flagOr(f("isActive"), true);
  u.rollNo = optionalText(f("rollNo"));
  u.photoUrl = optionalText(f("photoUrl"));
  u.createdAt = _asDate(f("createdAt"));
  // Only a stored integer counts; a decimal age is dropped rather than truncated.
  if (f("age").isInt()) u.age = f("age").toInt();
  u.mobile = optionalText(f("mobile"));
  u.currentClass = optionalText(f("currentClass"));
  u.heardAbout = optionalText(f("heardAbout"));
  u.heardAboutOther = optionalText(f("heardAboutOther"));
  u.onboardingCompleted = flagOr(f("onboardingCompleted"), false);
  u.onboardingCompletedAt = _asDate(f("onboardingCompletedAt"));
  return u;
}

}  // namespace zel::app
