/*
 * Turns a base name into a plain file name, writes the CSV text into a fresh private folder, then
 * asks the host over the share method channel to share it. The reply becomes a location, nothing
 * when the share was dismissed, or the file name as a fallback. The folder object lives in the
 * coroutine's frame, so the file stays on disk until the share reply has arrived.
 */
#include "app/core/csv_share_io.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/method_channel.h"

namespace zel::app {

namespace {

constexpr qsizetype kMaxBaseLength = 120;

// ASCII letters, digits, underscore and hyphen only; an accented letter or a space becomes an
// underscore.
bool isSafe(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
}

}  // namespace

QString csvFileName(const QString& baseName) {
  QString name;
  name.reserve(std::min(baseName.size(), kMaxBaseLength));
  for (const QChar c : baseName) {
    // The cap counts output characters, so "Mock Test #1" gives "Mock_Test__1" and a 200-character
    // name keeps its first 120.
    if (name.size() == kMaxBaseLength) break;
    name += isSafe(c) ? c : QChar(u'_');
  }
  // A name starting with "-" reads as an option to many tools.
  if (name.startsWith(u'-')) name[0] = u'_';
  if (name.isEmpty()) name = QStringLiteral("results");
  return name + QStringLiteral(".csv");
}

QCoro::Task<std::optional<QString>> shareCsv(QString csv, QString baseName) {
  engine::Messenger* messenger = cloud::CloudApp::messenger();
  // Delegates with the application's messenger, so both overloads share one path.
  QCoro::Task<std::optional<QString>> share = shareCsv(messenger, std::move(csv), std::move(baseName));
  std::optional<QString> where = co_await std::move(share);
  co_return where;
}

QCoro::Task<std::optional<QString>> shareCsv(engine::Messenger* messenger, QString csv, QString baseName) {
  // mkdtemp underneath: a new folder with an unpredictable name, owner-only.
  QTemporaryDir folder(QDir(QDir::tempPath()).filePath(QStringLiteral("zelvano-export-XXXXXX")));
  if (!folder.isValid())
    throw AppException(QStringLiteral("The export folder could not be created: %1").arg(folder.errorString()));
  // Tightens the folder to owner read, write and enter, whatever mode it was created with.
  QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  const QString path = folder.filePath(csvFileName(baseName));
  {
    QFile file(path);
    // NewOnly: never follow something that appeared at the path in the meantime.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
      throw AppException(QStringLiteral("The CSV file could not be written: %1").arg(file.errorString()));
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray bytes = csv.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.flush())
      throw AppException(QStringLiteral("The CSV file could not be written: %1").arg(file.errorString()));
    // Closed before the share call so every byte is on disk when the host reads the path.
    file.close();
  }

  const engine::MethodChannel channel(messenger, QString::fromLatin1(channels::kShare));
  const QString method = QStringLiteral("shareFile");
  const Value args(Value::Map{{QStringLiteral("path"), path}, {QStringLiteral("mimeType"), QStringLiteral("text/csv")}});
  const Value reply = co_await channel.invoke(method, args);
  // A reply that is not a map still counts as shared, reported by file name only.
  if (!reply.isMap()) co_return csvFileName(baseName);
  const Value::Map& answer = reply.toMap();
  const auto status = answer.find(QStringLiteral("status"));
  if (status != answer.end() && status->second.isString() && status->second.toString() == QLatin1String("dismissed"))
    co_return std::nullopt;
  const auto place = answer.find(QStringLiteral("path"));
  if (place != answer.end() && place->second.isString() && !place->second.toString().isEmpty())
    co_return place->second.toString();
  co_return csvFileName(baseName);
}

}  // namespace zel::app
