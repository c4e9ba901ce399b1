/*
 * Each save method builds a map of just the qualifying fields and passes it to merge, which
 * resolves users/{uid} for the current user and merge-writes it. The user lookup happens only when
 * a write is about to happen, so a page that has nothing to write returns without needing anyone
 * signed in. markCompleted sends its analytics event only after its write succeeds.
 */
#include "app/services/onboarding_service.h"

#include "app/services/app_analytics.h"
#include "app/services/state_error.h"

namespace zel::app {

const char OnboardingService::kNoSignedInUser[] = "OnboardingService called with no signed-in user.";

namespace {
QString s(const char* text) { return QString::fromLatin1(text); }
}  // namespace

OnboardingService::OnboardingService() : OnboardingService(cloud::Firestore()) {}
// auth_ refers to the cloud::Auth instance; the signed-in user is read from it at each write, not
// at construction.
OnboardingService::OnboardingService(cloud::Firestore db) : db_(std::move(db)), auth_(cloud::Auth::instance()) {}

QString OnboardingService::_uid() const {
  std::optional<cloud::User> user = auth_.currentUser();
  // Every write path goes through here, so without a user each one fails with
  // StateError(kNoSignedInUser).
  if (!user) throw StateError(s(kNoSignedInUser));
  return user->uid;
}

cloud::DocumentReference OnboardingService::_doc() const { return db_.collection(s("users")).doc(_uid()); }

QCoro::Task<> OnboardingService::merge(Value::Map fields) {
  const cloud::DocumentReference doc = _doc();
  // The second argument asks for a merge, so keys not in fields keep their stored values.
  co_await doc.set(fields, true);
}

QCoro::Task<> OnboardingService::saveProfilePage(std::optional<int64_t> age, std::optional<QString> mobile) {
  Value::Map fields;
  // An age outside 5 to 120 (e.g. 3 or 130) is dropped without an error.
  if (age && *age >= kMinAge && *age <= kMaxAge) fields[s("age")] = Value(*age);
  const QString trimmedMobile = mobile ? mobile->trimmed() : QString();
  if (!trimmedMobile.isEmpty()) fields[s("mobile")] = trimmedMobile;
  // Returning before merge is what keeps an empty page from needing a signed-in user.
  if (fields.empty()) co_return;
  co_await merge(std::move(fields));
}

QCoro::Task<> OnboardingService::saveClassPage(QString course) {
  const QString trimmed = course.trimmed();
  if (trimmed.isEmpty()) co_return;
  Value::Map fields;
  fields[s("currentClass")] = trimmed;
  co_await merge(std::move(fields));
}

QCoro::Task<> OnboardingService::saveHeardAboutPage(QString source, std::optional<QString> otherText) {
  Value::Map fields;
  // Written even when source is empty.
  fields[s("heardAbout")] = source;
  const QString other = otherText ? otherText->trimmed() : QString();
  // For any other source the text is ignored, and an earlier heardAboutOther stays because merge
  // never removes keys.
  if (source == QLatin1String("other") && !other.isEmpty()) fields[s("heardAboutOther")] = other;
  co_await merge(std::move(fields));
}

QCoro::Task<> OnboardingService::markCompleted() {
  Value::Map fields;
  fields[s("onboardingCompleted")] = true;
  fields[s("onboardingCompletedAt")] = Value::serverTimestamp();
  co_await merge(std::move(fields));
  // Runs only when the merge succeeded; a failed write throws before the event.
  co_await AppAnalytics::onboardingComplete();
}

}  // namespace zel::app
