/*
 * Validates slash-separated document and collection paths and makes random document ids. Every
 * public check goes through check(), which walks the path one segment at a time with
 * isValidSegment, counts segments against kMaxPathSegments and tells documents from collections by
 * parity. Failures throw CloudException "invalid-argument". parentOf and idOf validate first, so a
 * document path, having at least two segments, always holds the slash they cut at.
 */
#include "platform/docstore/paths.h"

#include <sodium.h>

#include "platform/base/errors.h"

namespace zel::docstore {

namespace {

}  // namespace

bool isValidSegment(QStringView id);

namespace {

[[noreturn]] void bad(const QString& why) { throw CloudException(QStringLiteral("invalid-argument"), why); }

QString describe(const QString& path) {
  // Paths come from outside: show a bounded, printable form only.
  QString shown = path.left(80);
  for (QChar& c : shown)
    if (c.unicode() < 0x20) c = QLatin1Char('?');
  // A 100-character path shows its first 80 characters, then an ellipsis before the closing quote.
  return QLatin1Char('"') + shown + (path.size() > 80 ? QStringLiteral("…\"") : QStringLiteral("\""));
}

// Checks without allocating: paths are checked on every read and write.
void check(const QString& path, bool document) {
  const QString kind = document ? QStringLiteral("document") : QStringLiteral("collection");
  if (path.isEmpty()) bad(QStringLiteral("The %1 path is empty.").arg(kind));
  int segments = 0;
  qsizetype start = 0;
  for (;;) {
    const qsizetype slash = path.indexOf(QLatin1Char('/'), start);
    // For "a/b" this yields "a" and then "b". A leading, doubled or trailing slash yields an empty
    // segment, which isValidSegment rejects.
    const QStringView seg = QStringView(path).mid(start, (slash < 0 ? path.size() : slash) - start);
    if (!isValidSegment(seg)) bad(QStringLiteral("The %1 path %2 has an invalid segment.").arg(kind, describe(path)));
    if (++segments > kMaxPathSegments) bad(QStringLiteral("The %1 path %2 is too deep.").arg(kind, describe(path)));
    if (slash < 0) break;
    start = slash + 1;
  }
  // "users/U1" has 2 segments and is a document path; "attempts" has 1 and is a collection path.
  if ((segments % 2 == 0) != document)
    bad(QStringLiteral("%1 is not a %2 path (wrong number of segments).").arg(describe(path), kind));
}

}  // namespace

bool isValidSegment(QStringView id) {
  if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")) return false;
  if (id.size() > kMaxIdBytes) return false;  // each unit is at least one UTF-8 byte
  if (id.contains(QLatin1Char('/')) || id.contains(QChar(0))) return false;
  // The size test keeps "__" and "___" allowed, since there the prefix and suffix overlap; "____"
  // is rejected.
  if (id.size() >= 4 && id.startsWith(QLatin1String("__")) && id.endsWith(QLatin1String("__"))) return false;
  // Unpaired surrogates are refused here, so the count below may give each surrogate unit 2 bytes.
  if (!id.isValidUtf16()) return false;
  qsizetype bytes = 0;  // UTF-8 length; a surrogate pair is 4 bytes, 2 per unit
  // "é" counts 2 bytes, "€" counts 3, and a surrogate pair counts 2+2 = 4.
  for (const QChar c : id) bytes += c.unicode() < 0x80 ? 1 : (c.unicode() < 0x800 || c.isSurrogate() ? 2 : 3);
  return bytes <= kMaxIdBytes;
}

bool isValidId(const QString& id) { return isValidSegment(id); }

QStringList checkCollectionPath(const QString& path) {
  check(path, false);
  return path.split(QLatin1Char('/'));
}

QStringList checkDocumentPath(const QString& path) {
  check(path, true);
  return path.split(QLatin1Char('/'));
}

void validateCollectionPath(const QString& path) { check(path, false); }
void validateDocumentPath(const QString& path) { check(path, true); }

QString parentOf(const QString& documentPath) {
  validateDocumentPath(documentPath);
  return documentPath.left(documentPath.lastIndexOf(QLatin1Char('/')));
}

QString idOf(const QString& documentPath) {
  validateDocumentPath(documentPath);
  return documentPath.mid(documentPath.lastIndexOf(QLatin1Char('/')) + 1);
}

QString generateId() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Initialized once on first call; a failure is remembered and every later call throws.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw CloudException(QStringLiteral("internal"), QStringLiteral("The secure random source is not available."));
  QString id(kGeneratedIdLength, Qt::Uninitialized);
  // randombytes_uniform(62) picks one of the 62 letters and digits without modulo bias.
  for (int i = 0; i < kGeneratedIdLength; ++i) id[i] = QLatin1Char(kAlphabet[randombytes_uniform(62)]);
  return id;
}

}  // namespace zel::docstore
