/*
 * Exercises the console command runner end to end. Each test calls console::run with an argument
 * list, captures its output and error text in strings, and feeds it one canned secret line. It
 * then checks the exit code, the messages, and what ended up on disk, reading the same store
 * folder through its own IdentityService and docstore::Store. Exit code 0 is success, 1 a failure
 * while running, and 2 a usage error. The tests cover account commands, the refusal of secrets
 * passed as arguments, password resets from the mail outbox, and export/import round trips between
 * store folders and PostgreSQL.
 */
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/base/errors.h"
#include "platform/docstore/store.h"
#include "platform/identity/identity_service.h"
#include "platform/identity/secrets.h"
#include "platform/pgstore/postgres_backend.h"
#include "tools/console/console.h"
#include "tools/console/json_lines.h"
#include "tests/pgstore/require_pg_cluster.h"

namespace zel::test {
namespace {

// Runs the console on a store folder in a temporary directory, collecting its output.
class ConsoleTest : public ::testing::Test {
 protected:
  // The store folder is created before every test; commands given a --store path that does not
  // exist fail with "no store folder", as the refusal table shows.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(store());
  }

  struct Result {
    int code;
    QString out;
    QString err;
  };
  // Each call builds a fresh ConsoleIo, so output never carries over between runs. readSecretLine
  // ignores its prompt and returns the same stdinLine every time it is asked, so std::nullopt
  // means no secret input at all.
  Result run(QStringList args, std::optional<QByteArray> stdinLine = std::nullopt) {
    QString out, err;
    QTextStream o(&out), e(&err);
    console::ConsoleIo io;
    io.out = &o;
    io.err = &e;
    // stdinLine is captured by value because the lambda must not depend on the caller's argument
    // once run returns.
    io.readSecretLine = [stdinLine](const QString&) { return stdinLine; };
    // Uses the same minimal password cost as identity(), so accounts made by the console and by
    // the test helper are hashed alike.
    io.passwordCost = identity::PasswordCost::minimal();
    const int code = console::run(args, io);
    // QTextStream buffers its writes, so both streams are flushed before the strings are copied
    // into the result; otherwise the tail of a message could be missing.
    o.flush();
    e.flush();
    return {code, out, err};
  }
  QString store() const { return dir.filePath("store"); }
  // With private_ false, ReadOther is added to the owner-only permissions, which is the case the
  // console must refuse with "can be read by other users".
  QString secretFile(const QString& name, const QByteArray& content, bool private_ = true) {
    const QString p = dir.filePath(name);
    identity::writePrivateFile(p, content);
    if (!private_) QFile::setPermissions(p, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    return p;
  }
  // A new service on the store folder on every call, so it reads whatever the console has just
  // written there.
  std::unique_ptr<identity::IdentityService> identity() {
    identity::IdentityOptions o;
    o.folder = store();
    o.passwordCost = identity::PasswordCost::minimal();
    return std::make_unique<identity::IdentityService>(o);
  }
  // Opens the same documents file the console uses inside the store folder.
  std::shared_ptr<docstore::Store> documents() {
    return docstore::Store::open(QDir(store()).filePath(console::kDocumentsFile));
  }

  // The temporary directory and everything the commands wrote are removed when the fixture is
  // destroyed.
  QTemporaryDir dir;
};

// The admin is created from an empty store in two steps: create-account reads the password from
// stdin, then make-admin promotes the account and creates its profile.
TEST_F(ConsoleTest, FirstAdministratorFromAnEmptyStore) {
  const auto created = run({"create-account", "--store", store(), "--email", "head.teacher@school.in", "--password-stdin"},
                           QByteArray("first-admin-pw"));
  ASSERT_EQ(created.code, 0) << created.err.toStdString();
  // The upper-case email still finds the account made with the lower-case one, so the lookup
  // ignores case.
  const auto made = run({"make-admin", "--store", store(), "--email", "HEAD.TEACHER@school.in"});
  ASSERT_EQ(made.code, 0) << made.err.toStdString();

  const auto account = identity()->accountByEmail("head.teacher@school.in");
  ASSERT_TRUE(account);
  EXPECT_NE(identity()->signInWithPassword("head.teacher@school.in", "first-admin-pw").uid, "");
  const auto profile = documents()->get("users/" + account->uid);
  ASSERT_TRUE(profile.exists);
  EXPECT_EQ(profile["role"], Value("admin"));
  // The profile name comes from the email's local part, with the dot turned into a space:
  // "head.teacher" becomes "head teacher".
  EXPECT_EQ(profile["name"], Value("head teacher"));
  EXPECT_EQ(profile["email"], Value("head.teacher@school.in"));
  EXPECT_EQ(profile["isActive"], Value(true));
  EXPECT_TRUE(profile["createdAt"].isTimestamp());
}

// When a profile already exists, make-admin changes only role; name, rollNo and even isActive
// false stay as written.
TEST_F(ConsoleTest, MakeAdminKeepsAnExistingProfile) {
  const auto a = identity()->createAccount("student@school.in", "student-pw");
  documents()->commit({docstore::Write::set("users/" + a.uid, Value(Value::Map{{"name", "Asha"},
                                                                                {"role", "student"},
                                                                                {"rollNo", "SID00007"},
                                                                                {"isActive", false}}))});
  ASSERT_EQ(run({"make-admin", "--store", store(), "--uid", a.uid}).code, 0);
  const auto profile = documents()->get("users/" + a.uid);
  EXPECT_EQ(profile["role"], Value("admin"));
  EXPECT_EQ(profile["name"], Value("Asha"));
  EXPECT_EQ(profile["rollNo"], Value("SID00007"));
  EXPECT_EQ(profile["isActive"], Value(false));
}

// Every case must fail with the given exit code and message, and no run may print the password
// "hunter22" on either stream.
TEST_F(ConsoleTest, RefusesSecretsOnTheCommandLineAndOpenPasswordFiles) {
  struct Case {
    const char* name;
    QStringList args;
    int code;
    const char* says;
  } cases[] = {
      {"password argument", {"create-account", "--store", store(), "--email", "a@b.in", "--password", "hunter22"}, 2, "--password is not accepted"},
      {"token argument", {"apply-reset", "--store", store(), "--token", "abc", "--password-stdin"}, 2, "--token is not accepted"},
      {"password file others can read",
       {"create-account", "--store", store(), "--email", "a@b.in", "--password-file", secretFile("open.txt", "hunter22\n", false)},
       1, "can be read by other users"},
      {"both password sources",
       {"create-account", "--store", store(), "--email", "a@b.in", "--password-stdin", "--password-file", secretFile("pw.txt", "hunter22\n")},
       2, "exactly one of"},
      {"unknown command", {"drop-everything", "--store", store()}, 2, "unknown command"},
      {"unknown option", {"disable", "--store", store(), "--email", "a@b.in", "--force"}, 2, "unknown option --force"},
      {"missing store folder", {"disable", "--store", dir.filePath("nowhere"), "--email", "a@b.in"}, 1, "no store folder"},
      {"unknown account", {"disable", "--store", store(), "--email", "nobody@b.in"}, 1, "user-not-found"},
      {"store and database at once",
       {"make-admin", "--store", store(), "--postgres", "dbname=zelvano", "--email", "a@b.in"}, 2, "exactly one of --store and --postgres"},
      {"neither store nor database", {"enable", "--email", "a@b.in"}, 2, "exactly one of --store and --postgres"},
      {"unreachable database", {"disable", "--postgres", "host=/nonexistent-socket-dir dbname=zelvano", "--email", "a@b.in"}, 1, "unavailable"},
  };
  // SCOPED_TRACE labels any failure with the case name, since every case runs in one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    // Holds even when the password arrived through a file.
    EXPECT_FALSE(r.out.contains("hunter22") || r.err.contains("hunter22"));
  }
  // None of the refused cases created the account, including the two that used a password file.
  EXPECT_FALSE(identity()->accountByEmail("a@b.in"));

  // A private file works; only its first line counts.
  const auto ok = run({"create-account", "--store", store(), "--email", "a@b.in", "--password-file", secretFile("ok.txt", "hunter22\r\nignored\n")});
  // The file holds "hunter22\r\nignored", and signing in with "hunter22" below shows both the
  // second line and the carriage return were dropped.
  EXPECT_EQ(ok.code, 0) << ok.err.toStdString();
  EXPECT_EQ(identity()->signInWithPassword("a@b.in", "hunter22").email, "a@b.in");
}

TEST_F(ConsoleTest, DisableEnableAndApplyResetFromTheOutbox) {
  auto ids = identity();
  ids->createAccount("pupil@school.in", "old-password");
  ASSERT_EQ(run({"disable", "--store", store(), "--email", "pupil@school.in"}).code, 0);
  // Creating the account again with a differently cased email fails with 1, because the disabled
  // account still exists.
  EXPECT_EQ(run({"create-account", "--store", store(), "--email", "Pupil@school.in", "--password-stdin"}, QByteArray("xxxxxxx")).code, 1);
  // The disabled account must throw user-disabled; reaching ADD_FAILURE means sign-in succeeded.
  try {
    ids->signInWithPassword("pupil@school.in", "old-password");
    ADD_FAILURE() << "a disabled account signed in";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), "user-disabled");
  }
  ASSERT_EQ(run({"enable", "--store", store(), "--email", "pupil@school.in"}).code, 0);

  // The reset request leaves exactly one mail file in the store's outbox folder; apply-reset is
  // pointed at that file.
  ids->sendPasswordResetEmail("pupil@school.in");
  const QDir outbox(QDir(store()).filePath("outbox"));
  const QStringList mails = outbox.entryList(QDir::Files);
  ASSERT_EQ(mails.size(), 1);
  const QString mail = outbox.filePath(mails[0]);

  // "short" is refused as weak-password, and the mail stays usable: the next run with a strong
  // password succeeds.
  const auto weak = run({"apply-reset", "--store", store(), "--mail", mail, "--password-stdin"}, QByteArray("short"));
  EXPECT_EQ(weak.code, 1);
  EXPECT_TRUE(weak.err.contains("weak-password")) << weak.err.toStdString();
  const auto done = run({"apply-reset", "--store", store(), "--mail", mail, "--password-stdin"}, QByteArray("fresh-password"));
  EXPECT_EQ(done.code, 0) << done.err.toStdString();
  // Once a reset has been applied, the same mail is refused with invalid-action-code, so its code
  // works only once.
  const auto again = run({"apply-reset", "--store", store(), "--mail", mail, "--password-stdin"}, QByteArray("third-password"));
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.contains("invalid-action-code")) << again.err.toStdString();
  EXPECT_EQ(ids->signInWithPassword("pupil@school.in", "fresh-password").email, "pupil@school.in");
}

// A document holding every kind of value, including those JSON has no plain form for.
Value everyValueKind() {
  // 42 and 42.0 must stay distinct kinds. 9007199254740993 is 2^53 + 1, which no double holds
  // exactly. A map whose only key is "__ts" must come back as a plain map and not as a timestamp.
  return Value(Value::Map{
      {"int", int64_t(42)},
      {"intAsDecimal", 42.0},
      {"big", int64_t(9007199254740993LL)},
      {"negative", int64_t(-7)},
      {"decimal", 0.1},
      {"nan", std::nan("")},
      {"inf", -HUGE_VAL},
      {"when", Timestamp{1700000000, 123456789}},
      {"text", QString::fromUtf8("na\xC3\xAFve \"quoted\"\n")},
      {"none", nullptr},
      {"flag", true},
      {"list", Value(Value::List{1, "two", Value(Value::List{})})},
      {"tagLike", Value(Value::Map{{"__ts", "not a timestamp"}})},
      {"nested", Value(Value::Map{{"deep", Value(Value::Map{{"x", 1.5}})}})},
  });
}

// Four documents, two of them in subcollections under other documents; users/U1 is written after
// its own subcollection document.
TEST_F(ConsoleTest, ExportAndImportKeepEveryValueKind) {
  const Value data = everyValueKind();
  {
    auto docs = documents();
    docs->commit({docstore::Write::set("exams/E1", data), docstore::Write::set("exams/E1/questions/Q1", Value(Value::Map{{"n", 1}})),
                  docstore::Write::set("users/U1/sessions/S1", Value(Value::Map{{"ip", "10.0.0.1"}})),
                  docstore::Write::set("users/U1", Value(Value::Map{{"name", "U"}}))});
  }
  const QString file = dir.filePath("export.jsonl");
  const auto exported = run({"export", "--store", store(), "--out", file});
  ASSERT_EQ(exported.code, 0) << exported.err.toStdString();
  // Subcollection documents count as documents: 2 top-level plus 2 nested gives 4.
  EXPECT_TRUE(exported.out.contains("exported 4 documents"));

  // QTemporaryDir creates its folder, so import finds an existing store folder there.
  QTemporaryDir other;
  const auto imported = run({"import", "--store", other.path(), "--in", file});
  ASSERT_EQ(imported.code, 0) << imported.err.toStdString();
  auto copy = docstore::Store::open(QDir(other.path()).filePath(console::kDocumentsFile));
  const auto back = copy->get("exams/E1").data;
  // identical is used instead of equality so that int versus decimal, NaN and the sign of infinity
  // all count.
  for (const auto& [key, value] : data.toMap()) {
    SCOPED_TRACE(key.toStdString());
    EXPECT_TRUE(back[key].identical(value)) << back[key].debugString().toStdString();
  }
  EXPECT_TRUE(copy->get("exams/E1/questions/Q1").exists);
  EXPECT_TRUE(copy->get("users/U1/sessions/S1").exists);
}

// The document commands on the database servers share: a store folder's export goes into
// PostgreSQL, from there into another database and back into a folder, every export the same
// bytes and every value kind kept; a bad file writes nothing into the database either.
TEST_F(ConsoleTest, ExportAndImportOnPostgres) {
  PgCluster* cluster = nullptr;
  ZEL_REQUIRE_PG_CLUSTER(cluster);
  // Two separate schemas serve as two independent databases, passed to the console through
  // --postgres.
  const QString first = cluster->freshSchema(), second = cluster->freshSchema();
  const Value data = everyValueKind();
  documents()->commit({docstore::Write::set("exams/E1", data), docstore::Write::set("exams/E1/questions/Q1", Value(Value::Map{{"n", 1}})),
                       docstore::Write::set("users/U1/sessions/S1", Value(Value::Map{{"ip", "10.0.0.1"}})),
                       docstore::Write::set("users/U1", Value(Value::Map{{"name", "U"}}))});
  // More than a page of the export and more than a commit's writes.
  std::vector<docstore::Write> many;
  // Names are zero-padded to four digits (A0000 to A1199), so their text order matches their
  // number order; with the 4 documents above, every export counts 1204.
  for (int i = 0; i < 1200; ++i) many.push_back(docstore::Write::set(QStringLiteral("attempts/A%1").arg(i, 4, 10, QLatin1Char('0')), Value(Value::Map{{"i", i}})));
  documents()->importDocuments(many);

  QTemporaryDir back;
  // Step 0 goes from the folder into first, step 1 from first into second, step 2 from second into
  // a new folder; each step exports from where the previous step imported.
  const QStringList from[] = {{"--store", store()}, {"--postgres", first}, {"--postgres", second}};
  const QStringList into[] = {{"--postgres", first}, {"--postgres", second}, {"--store", back.path()}};
  QList<QByteArray> exports;
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    const QString file = dir.filePath(QStringLiteral("step%1.jsonl").arg(step));
    const auto exported = run(QStringList{"export"} + from[step] + QStringList{"--out", file});
    ASSERT_EQ(exported.code, 0) << exported.err.toStdString();
    EXPECT_TRUE(exported.out.contains("exported 1204 documents")) << exported.out.toStdString();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    exports << f.readAll();
    const auto imported = run(QStringList{"import"} + into[step] + QStringList{"--in", file});
    ASSERT_EQ(imported.code, 0) << imported.err.toStdString();
  }
  // Byte-identical exports show that the order and encoding of the export do not depend on which
  // backend it was read from.
  EXPECT_EQ(exports[1], exports[0]);
  EXPECT_EQ(exports[2], exports[0]);
  auto copy = docstore::Store::open(QDir(back.path()).filePath(console::kDocumentsFile));
  const auto kept = copy->get("exams/E1").data;
  for (const auto& [key, value] : data.toMap()) {
    SCOPED_TRACE(key.toStdString());
    EXPECT_TRUE(kept[key].identical(value)) << kept[key].debugString().toStdString();
  }

  const QString bad = dir.filePath("bad.jsonl");
  identity::writePrivateFile(bad, console::writeLine("settings/app", Value(Value::Map{{"upiId", "school@upi"}})) + "\n" +
                                      "{\"path\": \"settings\", \"data\": {}}\n");
  const auto refused = run({"import", "--postgres", second, "--in", bad});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.contains("line 2:") && refused.err.contains("nothing was imported")) << refused.err.toStdString();
  // A fresh backend on the second schema confirms the valid first line did not reach the database.
  EXPECT_FALSE(pgstore::PostgresBackend::open(second)->get("settings/app").exists);
}

TEST_F(ConsoleTest, ImportRefusesMalformedLinesByNumberAndWritesNothing) {
  const QByteArray good = console::writeLine("settings/app", Value(Value::Map{{"upiId", "school@upi"}}));
  const QByteArray lines = good + "\n" +                                  // 1
                           "\n" +                                         // 2 (blank: skipped)
                           "{\"path\": \"settings/x\", \"data\": {\"a\": 1}\n" +  // 3 broken JSON
                           "{\"path\": \"settings\", \"data\": {}}\n" +           // 4 collection path
                           "{\"path\": \"users/U1\", \"data\": [1]}\n" +          // 5 data not a map
                           "{\"path\": \"users/U2\", \"data\": {\"t\": {\"__ts\": [1, 2000000000]}}}\n" +  // 6
                           "{\"path\": \"users/U3\", \"data\": {\"\": 1}}\n" +    // 7 empty key
                           "{\"path\": \"users/U4\", \"data\": {}, \"extra\": 1}\n" +  // 8 unknown key
                           "{\"path\": \"users/../x\", \"data\": {}}\n";          // 9 bad segment
  const QString file = dir.filePath("bad.jsonl");
  identity::writePrivateFile(file, lines);
  const auto r = run({"import", "--store", store(), "--in", file});
  EXPECT_EQ(r.code, 1);
  // Every bad line is reported by number, so checking goes on past the first error instead of
  // stopping there.
  for (int n : {3, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(r.err.contains(QStringLiteral("line %1:").arg(n))) << n << r.err.toStdString();
  // The valid first line and the skipped blank line must not be reported.
  EXPECT_FALSE(r.err.contains("line 1:"));
  EXPECT_FALSE(r.err.contains("line 2:"));
  EXPECT_TRUE(r.err.contains("nothing was imported"));
  EXPECT_FALSE(documents()->get("settings/app").exists);
}

TEST_F(ConsoleTest, HelpSaysThereAreNoAccessRules) {
  const auto r = run({"help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.contains("NO access") && r.out.contains("rules"));
  // Running with no arguments at all is a usage error, exit code 2, unlike an explicit help.
  EXPECT_EQ(run({}).code, 2);
}

}  // namespace
}  // namespace zel::test
