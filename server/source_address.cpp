/*
 * Turns a peer address into the text under which sign-ins are counted, honouring X-Forwarded-For
 * only from listed proxies.
 */
#include "server/source_address.h"

namespace zel::server {

namespace {

QHostAddress plain(const QHostAddress& a) {
  bool v4 = false;
  const quint32 ip = a.toIPv4Address(&v4);
  return v4 ? QHostAddress(ip) : a;
}

}  // namespace

QString sourceAddress(const QHostAddress& peer, const QByteArray& forwardedFor, const QList<QHostAddress>& trustedProxies) {
  QHostAddress source = plain(peer);
  bool trusted = false;
  for (const auto& proxy : trustedProxies) trusted = trusted || plain(proxy) == source;
  if (trusted && !forwardedFor.isEmpty()) {
    QHostAddress forwarded;
    if (forwarded.setAddress(QString::fromLatin1(forwardedFor.split(',').last().trimmed()))) source = plain(forwarded);
  }
  return QStringLiteral("ip:") + source.toString();
}

QString addressText(const QHostAddress& host) { return plain(host).toString(); }

}  // namespace zel::server
