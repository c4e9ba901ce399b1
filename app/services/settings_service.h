#pragma once
// The UPI payment settings: settings/app.
#include <QCoro/QCoroTask>
#include <QString>

#include "app/models/app_settings.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class SettingsService {
 public:
  // Over the default cloud app's database.
  SettingsService();
  explicit SettingsService(cloud::Firestore db);

  // The settings, and again after every change; a missing document gives the defaults
  // (an empty UPI id, the payee name "Zelvano").
  Stream<AppSettings> watchSettings() const;
  // Merges both keys, stored as passed; other keys of the document stay.
  QCoro::Task<> saveUpi(QString upiId, QString upiName);

 private:
  cloud::DocumentReference settings_;
};

}  // namespace zel::app
