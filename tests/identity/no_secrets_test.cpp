/*
 * Checks that passwords, session tokens, token signatures, access tokens and reset tokens never
 * reach the store's files, its database tables, the session folder or the log. For its whole
 * length the test routes Qt messages into a list. It drives the service through successful and
 * refused sign-ins, password changes, resets and a credential sign-in, collects each secret as it
 * appears, restarts, and then scans every byte it can reach for each secret in UTF-8 and UTF-16.
 * Reset tokens are the only exception: they may sit in outbox mail and nowhere else.
 */
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include "identity_fixture.h"
#include "jwt_signer.h"
#include "platform/identity/secrets.h"

namespace zel::test {
namespace {

// Global because a Qt message handler is a plain function pointer and cannot capture; while it is
// null the handler drops messages.
QStringList* g_log = nullptr;
void captureLog(QtMsgType, const QMessageLogContext&, const QString& msg) {
  if (g_log) g_log->append(msg);
}

// An unreadable file is read as empty, so it cannot trip a leak check.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below folder (WAL and shared-memory files included) with its contents.
std::vector<std::pair<QString, QByteArray>> filesUnder(const QString& folder) {
  std::vector<std::pair<QString, QByteArray>> out;
  // Hidden adds dot-files and Subdirectories walks nested folders, so files beside the database
  // are scanned too.
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    out.emplace_back(p, readAll(p));
  }
  return out;
}

// Looks for the secret both as UTF-8 and as raw UTF-16 code units in host byte order, since either
// encoding could be what lands on disk.
bool holds(const QByteArray& haystack, const QString& secret) {
  return haystack.contains(secret.toUtf8()) ||
         haystack.contains(QByteArray(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2));
}

TEST_F(IdentityFixture, NoPasswordOrTokenReachesTheStoreFilesOrTheLog) {
  const RsaKey key("leak-key");
  auto o = options();
  o.google.clientId = "leak-client";
  o.google.jwks = keySet({&key});
  service = open(o);

  QStringList log;
  g_log = &log;
  const auto previous = qInstallMessageHandler(captureLog);
  // Restores the earlier handler and clears g_log when the scope ends, including an early return
  // from a failed ASSERT.
  struct Restore {
    QtMessageHandler h;
    ~Restore() {
      qInstallMessageHandler(h);
      g_log = nullptr;
    }
  } restore{previous};

  const QStringList passwords{"Pw-Alpha-7781", "Pw-Bravo-2290", "Pw-Charlie-5512", "Pw-Delta-0043"};
  QStringList tokens;       // must appear in no file of the store and in no log line
  QStringList resetTokens;  // allowed in the outbox only
  // Refused calls throw; their messages go into the same log, so exception texts get the same
  // secret check as logged lines.
  auto record = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log << QString::fromUtf8(e.what());
    }
  };

  record([&] { service->createUserAndSignIn("leak@example.org", passwords[0]); });
  // The result is dereferenced, so the session file must exist just after sign-in; its content is
  // the session token to hunt for.
  tokens << QString::fromLatin1(*identity::readSmallFile(sessionFile(), 256));
  record([&] { service->signInWithPassword("leak@example.org", passwords[1]); });  // wrong
  record([&] { service->signInWithPassword("unknown@example.org", passwords[1]); });
  record([&] { service->updatePassword(passwords[1]); });
  record([&] { service->reauthenticate(identity::Credential::fromPassword("leak@example.org", passwords[2])); });
  record([&] { service->sendPasswordResetEmail("leak@example.org"); });
  for (const auto& [path, bytes] : filesUnder(outbox())) {
    const auto m = QRegularExpression("Reset token: ([A-Za-z0-9_-]+)").match(QString::fromUtf8(bytes));
    if (m.hasMatch()) resetTokens << m.captured(1);
  }
  // The single reset request must have produced exactly one mail that carries a token.
  ASSERT_EQ(resetTokens.size(), 1);
  record([&] { service->applyPasswordReset(resetTokens[0], passwords[2]); });
  // Reusing a spent token drives the refusal path, and passwords[3] must still be stored nowhere.
  record([&] { service->applyPasswordReset(resetTokens[0], passwords[3]); });  // reused
  record([&] { service->signInWithPassword("leak@example.org", passwords[2]); });
  tokens << QString::fromLatin1(*identity::readSmallFile(sessionFile(), 256));
  // Seconds since the epoch; exp is set 600 s ahead so the token is still valid when used.
  const int64_t now = nowMs / 1000;
  const QString idToken = key.sign(QJsonObject{{"iss", "accounts.google.com"},
                                               {"aud", "leak-client"},
                                               {"sub", "g-1"},
                                               {"email", "g@example.org"},
                                               {"exp", double(now + 600)}});
  record([&] { service->signInWithCredential(identity::Credential::fromGoogle(idToken, "ya29.leak-access")); });
  // Only the signature part of the ID token is treated as secret, because its header and claims
  // are just encoded known fields.
  tokens << QString::fromLatin1(*identity::readSmallFile(sessionFile(), 256)) << idToken.section('.', 2)
         << "ya29.leak-access";
  restart();
  record([&] { service->signInWithPassword("leak@example.org", passwords[3]); });
  // Three session tokens, one token signature and one access token.
  ASSERT_EQ(tokens.size(), 5);
  for (const auto& t : tokens) ASSERT_FALSE(t.isEmpty());

  auto store = filesUnder(storeFolder());
  // Table contents are scanned as path/bytes pairs next to the raw files, so stored rows are
  // checked as well as on-disk bytes.
  for (auto& table : databaseContents()) store.push_back(std::move(table));
  ASSERT_GE(store.size(), 2u);  // the database and the mail at least
  for (const auto& [path, bytes] : store) {
    SCOPED_TRACE(path.toStdString());
    const bool inOutbox = path.startsWith(outbox());
    for (const auto& p : passwords) EXPECT_FALSE(holds(bytes, p)) << p.toStdString();
    for (const auto& t : tokens) EXPECT_FALSE(holds(bytes, t));
    if (!inOutbox) {
      for (const auto& t : resetTokens) EXPECT_FALSE(holds(bytes, t));
    }
  }
  // The session folder is checked for passwords only, because it has to hold the session token.
  for (const auto& [path, bytes] : filesUnder(QFileInfo(sessionFile()).absolutePath()))
    for (const auto& p : passwords) EXPECT_FALSE(holds(bytes, p)) << path.toStdString();

  ASSERT_FALSE(log.isEmpty());  // the refusals above were recorded
  const QString all = log.join('\n');
  // Reset tokens, though allowed in the outbox, must appear in no log line.
  for (const auto& s : passwords + tokens + resetTokens) EXPECT_FALSE(all.contains(s)) << s.toStdString();
}

}  // namespace
}  // namespace zel::test
