#pragma once
// The server's log: one line per event on standard error, UTC time first. Callers pass only
// what may be read by whoever reads the log: addresses, uids, channel and method names, error
// codes — never a token, a password, an e-mail or a document.
#include <QDateTime>
#include <QString>
#include <cstdio>

namespace zel::server {

inline void logLine(const QString& line) {
  const QByteArray text = (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + line).toUtf8();
  std::fprintf(stderr, "%s\n", text.constData());
  std::fflush(stderr);
}

}  // namespace zel::server
