#pragma once
// Where a connection comes from, as failed sign-ins and password hashes are counted: the peer's
// address, or, when the peer is a reverse proxy the school named, the address that proxy put
// last in the handshake's X-Forwarded-For (the earlier entries are whatever the app claimed and
// prove nothing). An app that is not behind a named proxy cannot choose its source with the
// header. The text is "ip:" and the address (IPv4-mapped IPv6 addresses in their IPv4 form).
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

namespace zel::server {

QString sourceAddress(const QHostAddress& peer, const QByteArray& forwardedFor, const QList<QHostAddress>& trustedProxies);

// A peer's address as the server counts sockets by it: an IPv4 peer on an IPv6 socket is the
// same address as over IPv4.
QString addressText(const QHostAddress& host);

}  // namespace zel::server
