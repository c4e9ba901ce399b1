#pragma once
// The published update record: reading it, comparing its version with the running app's,
// publishing a new one (administrators) and opening its download page in the browser.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

#include "app/models/app_update_info.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class UpdateService {
 public:
  // Over the default cloud app's database.
  UpdateService();
  explicit UpdateService(cloud::Firestore db);

  // settings/appMeta as a record; nullopt when the document is missing or names no version.
  QCoro::Task<std::optional<AppUpdateInfo>> fetchLatest();
  // The record only when its version is newer than the running app's.
  QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate();
  // Replaces settings/appMeta with the record; absent fields are stored as null and
  // "updatedAt" is the server's time. Refuses (AppException, nothing written) a version that
  // is not a version (isValidVersion), and a forced update whose version is not newer than the
  // running app's: every client at or above that version would otherwise be asked to install
  // what it already runs, with no way to dismiss the prompt.
  QCoro::Task<> publish(AppUpdateInfo info);
  // Opens the record's installer link in the default browser; false when there is no allowed
  // link or nothing took it. Never throws for a bad link.
  QCoro::Task<bool> openDownload(AppUpdateInfo info);

  // The running app's version: the application's version when the start-up set one, else the
  // version this build was made as.
  static QString currentInstalledVersion();

  // Whether a text is a version: an optional leading "v", then whole numbers joined by dots
  // (1.0.14), optionally followed by "+" or "-" and anything (1.2.0+15, 2.0.0-beta).
  static bool isValidVersion(const QString& version);

  // The refusals of publish.
  static const char kInvalidVersion[];
  static const char kForcedNotNewerPrefix[];

  // "v1.2.0+15" → [1, 2, 0]: a leading v dropped, everything from the first "+" or "-" ignored,
  // each dot-separated part an integer (0 when it is not one).
  static QList<int64_t> _segments(const QString& version);
  // Negative, zero or positive as a is older than, the same as, or newer than b; missing
  // segments count as 0, so 1.2 equals 1.2.0.
  static int64_t _compareVersions(const QString& a, const QString& b);

  static constexpr char kBuildVersion[] = "1.0.0";

 private:
  cloud::DocumentReference meta_;
};

}  // namespace zel::app
