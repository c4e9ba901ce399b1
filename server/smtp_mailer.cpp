/*
 * Reads a JSON settings file describing an SMTP relay and sends single mails through that relay
 * with libcurl. load() checks every key and value, resolves the password file and returns a
 * Settings value that the constructor stores unchanged. send() checks the recipient and prepends a
 * From header to the caller's message. It then runs one blocking SMTP transaction on a fresh curl
 * handle, so no handle or upload state is shared between calls.
 */
#include "server/smtp_mailer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <curl/curl.h>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/base/errors.h"

namespace zel::server {

namespace {

// Every settings error goes through here, so the message always starts with the file's path.
[[noreturn]] void bad(const QString& file, const QString& what) {
  throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("%1: %2").arg(file, what));
}

struct Upload {
  QByteArray bytes;
  qsizetype at = 0;
};

// libcurl calls this repeatedly for the message body; each call copies as much as fits from
// position `at` and advances it, and returning 0 once all bytes are taken ends the upload.
size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, size_t(u->bytes.size() - u->at));
  std::memcpy(buffer, u->bytes.constData() + u->at, n);
  u->at += qsizetype(n);
  return n;
}

}  // namespace

SmtpMailer::Settings SmtpMailer::load(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) bad(file, f.errorString());
  QJsonParseError error{};
  // Only the first 64 KiB are parsed; a longer file is cut off there and then fails as invalid
  // JSON.
  const QJsonDocument doc = QJsonDocument::fromJson(f.read(64 * 1024), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) bad(file, QStringLiteral("not a JSON object"));
  const QJsonObject o = doc.object();
  // Any key outside the six known ones rejects the whole file, so a misspelt key such as "Port" is
  // reported instead of being ignored.
  for (auto it = o.begin(); it != o.end(); ++it) {
    static const QStringList known = {"host", "port", "startTls", "user", "passwordFile", "from"};
    if (!known.contains(it.key())) bad(file, QStringLiteral("unknown setting \"%1\"").arg(it.key()));
  }
  Settings s;
  s.host = o.value("host").toString();
  s.from = o.value("from").toString();
  if (s.host.isEmpty() || s.host.contains(QLatin1Char('/'))) bad(file, QStringLiteral("\"host\" must name the relay"));
  // CR and LF are refused because `from` becomes both the From header line and the MAIL FROM
  // argument.
  if (s.from.isEmpty() || !s.from.contains(QLatin1Char('@')) || s.from.contains(QLatin1Char('\n')) ||
      s.from.contains(QLatin1Char('\r')))
    bad(file, QStringLiteral("\"from\" must be an e-mail address"));
  if (o.contains("port")) {
    // A port given as a JSON string, such as "587", yields -1 here and is rejected like 0 or
    // 70000.
    const int port = o.value("port").toInt(-1);
    if (port <= 0 || port > 65535) bad(file, QStringLiteral("\"port\" must be a port number"));
    s.port = port;
  }
  if (o.contains("startTls")) {
    if (!o.value("startTls").isBool()) bad(file, QStringLiteral("\"startTls\" must be true or false"));
    s.startTls = o.value("startTls").toBool();
  }
  s.user = o.value("user").toString();
  const QString passwordFile = o.value("passwordFile").toString();
  if (!passwordFile.isEmpty()) {
    // A relative name resolves against the JSON file's folder: "pw" beside /etc/z/mail.json
    // becomes /etc/z/pw.
    const QString path = QDir::isAbsolutePath(passwordFile) ? passwordFile : QFileInfo(file).dir().filePath(passwordFile);
    QFile p(path);
    if (!p.open(QIODevice::ReadOnly)) bad(file, QStringLiteral("\"passwordFile\": %1").arg(p.errorString()));
    // At most 4 KiB are read, and trimming drops the trailing newline that text editors usually
    // add.
    s.password = QString::fromUtf8(p.read(4096)).trimmed();
  }
  return s;
}

SmtpMailer::SmtpMailer(Settings settings) : settings_(std::move(settings)) {
  static std::once_flag once;
  // libcurl's global setup runs once per process, before the first handle exists, however many
  // mailers are built.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SmtpMailer::send(const QString& to, const QByteArray& mail) const {
  // The address is sent inside angle brackets, so a '>' or a line break in it is rejected before
  // anything reaches the relay.
  if (to.isEmpty() || to.contains(QLatin1Char('\n')) || to.contains(QLatin1Char('\r')) || to.contains(QLatin1Char('>')))
    throw CloudException(QStringLiteral("invalid-email"), QStringLiteral("The e-mail address is malformed."));
  CURL* curl = curl_easy_init();
  if (!curl) throw CloudException(QStringLiteral("unavailable"), QStringLiteral("The mail relay cannot be used."));
  // The caller's mail must already hold its other headers and body; only the From line is added in
  // front.
  Upload upload{QByteArrayLiteral("From: ") + settings_.from.toUtf8() + "\r\n" + mail, 0};
  const QByteArray url = QStringLiteral("smtp://%1:%2").arg(settings_.host).arg(settings_.port).toUtf8();
  const QByteArray from = "<" + settings_.from.toUtf8() + ">";
  const QByteArray rcpt = "<" + to.toUtf8() + ">";
  const QByteArray user = settings_.user.toUtf8();
  const QByteArray password = settings_.password.toUtf8();
  curl_slist* recipients = curl_slist_append(nullptr, rcpt.constData());
  char reason[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.constData());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when send() runs off
  // the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // With CURLUSESSL_ALL, a relay that cannot start TLS fails the transfer instead of continuing in
  // plain text.
  if (settings_.startTls) curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
  // Credentials are set only when a user is configured; a password without a user is never sent.
  if (!user.isEmpty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.constData());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &readUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  // The list and the handle are freed before the result is checked, so a failed send leaks
  // neither.
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  // libcurl's detailed message from the error buffer is preferred; when it is empty, the generic
  // text for the code is used.
  if (rc != CURLE_OK)
    throw CloudException(QStringLiteral("unavailable"),
                         QStringLiteral("The reset mail could not be sent: %1")
                             .arg(QString::fromUtf8(reason[0] ? reason : curl_easy_strerror(rc))));
}

}  // namespace zel::server
