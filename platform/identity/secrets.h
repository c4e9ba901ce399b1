#pragma once
// Secure random identifiers and tokens, digests, and files only their owner may read.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace zel::identity {

// Bytes from the operating system's secure random source (libsodium).
QByteArray randomBytes(int count);
// 28 characters of [A-Za-z0-9], uniformly drawn: an account id.
QString randomUid();
// 32 random bytes as unpadded base64url (43 characters): a bearer secret.
QString randomToken();
// SHA-256 of the UTF-8 bytes of text.
QByteArray sha256(const QString& text);

// Unpadded base64url as used by JWTs; nullopt for any character outside the alphabet.
std::optional<QByteArray> base64UrlDecode(QByteArrayView text);
QByteArray base64UrlEncode(QByteArrayView bytes);

// Creates the folder (and parents) readable by its owner only (0700 on POSIX); a folder that
// exists already is left as it is.
void ensurePrivateFolder(const QString& path);
// Writes bytes to path readable by its owner only (0600), atomically: a reader sees the old or
// the new contents, never a part, and at no moment may another user open the file.
void writePrivateFile(const QString& path, const QByteArray& bytes);
// The file's contents, or nullopt when it is missing, unreadable or larger than maxBytes.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 maxBytes);

}  // namespace zel::identity
