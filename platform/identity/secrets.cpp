/*
 * Wraps libsodium's random source, Qt's SHA-256 and base64url, and owner-only file writing for the
 * identity code. Every random helper calls initSodium() first. File helpers report failures as
 * internal-error CloudExceptions that name only the file's base name, not its folder.
 */
#include "platform/identity/secrets.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sodium.h>

#include "platform/base/errors.h"

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zel::identity {

namespace {
void initSodium() {
  // sodium_init runs once and its result is cached. A failed start is never retried, and every
  // later call throws the same error.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw CloudException(QStringLiteral("internal-error"), QStringLiteral("The secure random source is unavailable."));
}

[[noreturn]] void fileError(const QString& path) {
  throw CloudException(QStringLiteral("internal-error"), QStringLiteral("Cannot write %1.").arg(QFileInfo(path).fileName()));
}
}  // namespace

QByteArray randomBytes(int count) {
  initSodium();
  QByteArray out(count, Qt::Uninitialized);
  randombytes_buf(out.data(), size_t(out.size()));
  return out;
}

QString randomUid() {
  initSodium();
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QString uid;
  uid.reserve(28);
  // randombytes_uniform(62) picks each character without modulo bias. 28 positions of 62 choices
  // give about 166 bits.
  for (int i = 0; i < 28; ++i) uid.append(QLatin1Char(kAlphabet[randombytes_uniform(62)]));
  return uid;
}

// 32 bytes make 43 base64url characters, because the trailing '=' is left off.
QString randomToken() { return QString::fromLatin1(base64UrlEncode(randomBytes(32))); }

QByteArray sha256(const QString& text) { return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256); }

std::optional<QByteArray> base64UrlDecode(QByteArrayView text) {
  auto r = QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::Base64UrlEncoding |
                                                                  QByteArray::OmitTrailingEquals |
                                                                  QByteArray::AbortOnBase64DecodingErrors);
  // AbortOnBase64DecodingErrors turns a character outside the alphabet into a failed result,
  // instead of one that is skipped.
  if (!r) return std::nullopt;
  return *r;
}

QByteArray base64UrlEncode(QByteArrayView bytes) {
  return bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

void ensurePrivateFolder(const QString& path) {
  // A folder that already exists is somebody's choice and keeps its permissions.
  if (QFileInfo(path).isDir()) return;
  if (!QDir().mkpath(path)) fileError(path);
  // Only the last folder of the path gets owner-only permissions. Parents that mkpath created keep
  // the default mode.
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void writePrivateFile(const QString& path, const QByteArray& bytes) {
#ifdef Q_OS_WIN
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) fileError(path);
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  if (f.write(bytes) != bytes.size()) fileError(path);
#else
  // Made with mode 0600 from the first moment (O_EXCL on a fresh random name), filled,
  // flushed, then moved over the target.
  const QString tmp = path + QStringLiteral(".tmp-") + QString::fromLatin1(randomBytes(6).toHex());
  const QByteArray tmpName = QFile::encodeName(tmp);
  // O_EXCL fails when the name already exists and O_NOFOLLOW refuses a symbolic link, so a
  // successful open means a file this call just created.
  const int fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fileError(path);
  qsizetype written = 0;
  // Sets exactly 0600, since the mode given to open is first reduced by the process umask.
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && written < bytes.size()) {
    // write may store fewer bytes than asked, so the loop resumes at the offset reached. A return
    // of zero or an error ends it.
    const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
    if (n <= 0) ok = false;
    else written += n;
  }
  // The contents reach the disk before the rename, so the target name never points at a file whose
  // data a crash lost.
  ok = ok && ::fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is always released.
  ok = (::close(fd) == 0) && ok;
  // rename replaces the target in one step. On any failure the temporary file is removed, so no
  // partial copy stays beside the target.
  if (!ok || ::rename(tmpName.constData(), QFile::encodeName(path).constData()) != 0) {
    ::unlink(tmpName.constData());
    fileError(path);
  }
#endif
}

std::optional<QByteArray> readSmallFile(const QString& path, qint64 maxBytes) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // The size check rejects an oversized file without reading it. Reading maxBytes + 1 catches a
  // file that grew after the check, e.g. 4097 bytes read against a limit of 4096.
  if (f.size() > maxBytes) return std::nullopt;
  QByteArray data = f.read(maxBytes + 1);
  if (data.size() > maxBytes) return std::nullopt;
  return data;
}

}  // namespace zel::identity
