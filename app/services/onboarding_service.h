#pragma once
// The answers of the three onboarding pages and the completion mark, merged into the signed-in
// student's profile users/{uid}. Merge-writes create a missing profile and never remove keys.
#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <optional>

#include "platform/cloud/auth.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class OnboardingService {
 public:
  // Over the default cloud app's clients.
  OnboardingService();
  explicit OnboardingService(cloud::Firestore db);

  // "age" when 5 to 120; "mobile" trimmed when not blank; nothing when neither qualifies.
  QCoro::Task<> saveProfilePage(std::optional<int64_t> age, std::optional<QString> mobile);
  // "currentClass" trimmed; a blank course writes nothing (and needs nobody signed in).
  QCoro::Task<> saveClassPage(QString course);
  // "heardAbout" always; "heardAboutOther" trimmed only for "other" with a non-blank text.
  QCoro::Task<> saveHeardAboutPage(QString source, std::optional<QString> otherText = std::nullopt);
  // "onboardingCompleted" and its server time, then the analytics event.
  QCoro::Task<> markCompleted();

  static constexpr int64_t kMinAge = 5;
  static constexpr int64_t kMaxAge = 120;
  static const char kNoSignedInUser[];

 private:
  // Throw StateError without a signed-in user.
  QString _uid() const;
  cloud::DocumentReference _doc() const;
  QCoro::Task<> merge(Value::Map fields);

  cloud::Firestore db_;
  cloud::Auth& auth_;
};

}  // namespace zel::app
