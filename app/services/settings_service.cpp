/*
 * Reads and writes the single settings/app document. watchSettings turns each snapshot into
 * AppSettings through settingsOf, and saveUpi merges the two UPI keys into that same document.
 */
#include "app/services/settings_service.h"

namespace zel::app {

namespace {

AppSettings settingsOf(const cloud::DocumentSnapshot& snap) {
  // A missing document passes nullopt rather than an empty map, so fromDoc falls back to its
  // defaults.
  return AppSettings::fromDoc(snap.exists() ? std::optional<Value::Map>(snap.data()) : std::nullopt);
}

}  // namespace

SettingsService::SettingsService() : SettingsService(cloud::Firestore()) {}

SettingsService::SettingsService(cloud::Firestore db)
    : settings_(db.collection(QStringLiteral("settings")).doc(QStringLiteral("app"))) {}

Stream<AppSettings> SettingsService::watchSettings() const { return settings_.snapshots().map(&settingsOf); }

QCoro::Task<> SettingsService::saveUpi(QString upiId, QString upiName) {
  const cloud::DocumentReference ref = settings_;
  const Value::Map fields{{QStringLiteral("upiId"), upiId}, {QStringLiteral("upiName"), upiName}};
  co_await ref.set(fields, true);
}

}  // namespace zel::app
