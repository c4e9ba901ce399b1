/*
 * Reads and publishes the update record at settings/appMeta and compares it with the running
 * version. checkForUpdate returns the fetched record only when its version is newer than
 * currentInstalledVersion. publish checks the version's form and refuses a forced update that is
 * not newer than the running build, then replaces the document. Versions compare segment by
 * segment, after a leading v and everything from the first + or - are dropped.
 */
#include "app/services/update_service.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <limits>

#include "app/services/url_opener.h"
#include "platform/base/errors.h"

namespace zel::app {

namespace {

// An absent optional is still written under its key, as a default Value, instead of the key being
// left out.
Value optionalValue(const std::optional<QString>& text) { return text ? Value(*text) : Value(); }

Value::Map recordData(const AppUpdateInfo& info) {
  Value::Map data;
  data[QStringLiteral("latestVersion")] = info.latestVersion;
  data[QStringLiteral("apkUrl")] = optionalValue(info.apkUrl);
  data[QStringLiteral("exeUrl")] = optionalValue(info.exeUrl);
  data[QStringLiteral("forceUpdate")] = info.forceUpdate;
  data[QStringLiteral("notes")] = optionalValue(info.notes);
  // The server fills in the commit time, not this machine's clock.
  data[QStringLiteral("updatedAt")] = Value::serverTimestamp();
  return data;
}

}  // namespace

UpdateService::UpdateService() : UpdateService(cloud::Firestore()) {}

UpdateService::UpdateService(cloud::Firestore db)
    : meta_(db.collection(QStringLiteral("settings")).doc(QStringLiteral("appMeta"))) {}

QCoro::Task<std::optional<AppUpdateInfo>> UpdateService::fetchLatest() {
  const cloud::DocumentReference ref = meta_;
  const cloud::DocumentSnapshot snap = co_await ref.get();
  if (!snap.exists()) co_return std::nullopt;
  co_return AppUpdateInfo::fromDoc(snap.data());
}

QCoro::Task<std::optional<AppUpdateInfo>> UpdateService::checkForUpdate() {
  std::optional<AppUpdateInfo> latest = co_await fetchLatest();
  if (!latest) co_return std::nullopt;
  // Only a strictly newer version is returned: 1.0 against 1.0.0 compares 0 and gives nullopt.
  if (_compareVersions(currentInstalledVersion(), latest->latestVersion) < 0) co_return latest;
  co_return std::nullopt;
}

const char UpdateService::kInvalidVersion[] =
    "Enter the version as whole numbers separated by dots, such as 1.0.2.";
const char UpdateService::kForcedNotNewerPrefix[] =
    "A forced update must name a version newer than the one running here (";

bool UpdateService::isValidVersion(const QString& version) {
  // An optional v, digits separated by dots, then an optional suffix starting with + or -:
  // v1.2.3-beta matches, 1..2 does not.
  static const QRegularExpression pattern(QStringLiteral("^[vV]?[0-9]+(\\.[0-9]+)*([+-].*)?$"));
  const QString v = version.trimmed();
  // Each part must also fit the comparison's integers, or two versions could compare wrongly.
  if (!pattern.match(v).hasMatch()) return false;
  // The pattern guarantees digits before the first + or -, so 1.0.2+build.5 leaves 1.0.2 and the
  // front() call below never sees an empty string.
  const qsizetype end = v.indexOf(QRegularExpression(QStringLiteral("[+-]")));
  QString numbers = end >= 0 ? v.left(end) : v;
  if (numbers.front() == u'v' || numbers.front() == u'V') numbers.remove(0, 1);
  for (const QString& part : numbers.split(QLatin1Char('.'))) {
    bool ok = false;
    // A part too large for a 64-bit integer, such as 99999999999999999999, fails here.
    part.toLongLong(&ok, 10);
    if (!ok) return false;
  }
  return true;
}

QCoro::Task<> UpdateService::publish(AppUpdateInfo info) {
  if (!isValidVersion(info.latestVersion)) throw AppException(QString::fromUtf8(kInvalidVersion));
  if (info.forceUpdate) {
    const QString running = currentInstalledVersion();
    // Equal versions are refused too: publishing a forced 1.0.2 while 1.0.2 runs throws.
    if (_compareVersions(info.latestVersion, running) <= 0)
      throw AppException(QString::fromUtf8(kForcedNotNewerPrefix) + running + QStringLiteral(")."));
  }
  const cloud::DocumentReference ref = meta_;
  const Value::Map data = recordData(info);
  // Without merge, keys missing from recordData are removed from the stored document.
  co_await ref.set(data);
}

QCoro::Task<bool> UpdateService::openDownload(AppUpdateInfo info) {
  const std::optional<QString> link = info.downloadUrl();
  if (!link) co_return false;
  const UrlOpener opener(meta_.firestore().messenger());
  const bool opened = co_await opener.tryOpen(*link);
  co_return opened;
}

QString UpdateService::currentInstalledVersion() {
  const QString version = QCoreApplication::applicationVersion().trimmed();
  // An empty or blank application version falls back to the build constant.
  return version.isEmpty() ? QString::fromLatin1(kBuildVersion) : version;
}

QList<int64_t> UpdateService::_segments(const QString& version) {
  QString v = version.trimmed();
  if (v.startsWith(QLatin1Char('v')) || v.startsWith(QLatin1Char('V'))) v.remove(0, 1);
  const qsizetype plus = v.indexOf(QLatin1Char('+'));
  const qsizetype minus = v.indexOf(QLatin1Char('-'));
  qsizetype cut = -1;
  // The earlier separator wins: in 1.2-rc+3 the cut is at index 3, which leaves 1.2.
  if (plus >= 0 && minus >= 0) cut = std::min(plus, minus);
  else cut = plus >= 0 ? plus : minus;
  if (cut >= 0) v.truncate(cut);
  QList<int64_t> segments;
  if (v.isEmpty()) return segments;
  for (const QString& part : v.split(QLatin1Char('.'))) {
    bool ok = false;
    const qlonglong n = part.trimmed().toLongLong(&ok, 10);
    // A part that does not parse counts as 0, so 1.x becomes [1, 0].
    segments << (ok ? int64_t(n) : 0);
  }
  return segments;
}

int64_t UpdateService::_compareVersions(const QString& a, const QString& b) {
  const QList<int64_t> sa = _segments(a);
  const QList<int64_t> sb = _segments(b);
  const qsizetype n = std::max(sa.size(), sb.size());
  for (qsizetype i = 0; i < n; ++i) {
    // A missing segment counts as 0, so 1.2 and 1.2.0 compare equal.
    const int64_t x = i < sa.size() ? sa[i] : 0;
    const int64_t y = i < sb.size() ? sb[i] : 0;
    if (x == y) continue;
    // The difference tells how far apart the versions are; when it does not fit, its sign still does.
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    // With x = lo and y = 1, x - y would overflow, so lo is returned and the result stays
    // negative.
    if (y > 0 && x < lo + y) return lo;
    if (y < 0 && x > hi + y) return hi;
    return x - y;
  }
  return 0;
}

}  // namespace zel::app
