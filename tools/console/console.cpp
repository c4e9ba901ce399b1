/*
 * Implements the console commands, each as a function that takes parsed Options and the ConsoleIo
 * streams. run picks the command, and parse checks its arguments against the options that command
 * allows. Each command then opens either the store folder's identity and document files or the
 * shared PostgreSQL database, as onPostgres decides from --store and --postgres. Account commands
 * go through an IdentityService, make-admin also writes the users/{uid} profile document, and
 * export and import move documents as JSON lines through writeLine and readLine. Failures travel
 * as exceptions, UsageError for a wrong invocation and CloudException for a refusal, and run turns
 * them into exit codes 2 and 1.
 */
#include "tools/console/console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/base/errors.h"
#include "platform/docstore/paths.h"
#include "platform/docstore/store.h"
#include "platform/identity/identity_db.h"
#include "platform/identity/secrets.h"
#include "platform/pgstore/postgres_backend.h"
#include "platform/pgstore/postgres_identity.h"
#include "tools/console/json_lines.h"

namespace zel::console {

namespace {

// The size limit passed to identity::readSmallFile when reading a password or token file.
constexpr qint64 kMaxSecretFileBytes = 4096;
// Documents asked for per export page. A page shorter than this ends a collection's walk, so a
// collection of exactly 1000 documents costs three requests: 500, 500, then an empty page.
constexpr int kPageSize = 500;
// At most this many import problems are printed. With 23 problems, 20 lines are shown, followed by
// "… and 3 more".
constexpr int kMaxReportedLines = 20;

// Collections export walks, with the sub-collections looked for under each of their documents.
const std::map<QString, QStringList>& knownCollections() {
  // A function-local static, built on the first call. std::map keeps the names sorted, so export
  // walks the top-level collections alphabetically (attempts, blocked, counters, exams, orders,
  // settings, users) and usage lists them in the same order.
  static const std::map<QString, QStringList> known{
      {QStringLiteral("users"), {QStringLiteral("sessions")}},
      {QStringLiteral("exams"), {QStringLiteral("questions"), QStringLiteral("keys")}},
      {QStringLiteral("attempts"), {}},
      {QStringLiteral("orders"), {}},
      {QStringLiteral("settings"), {}},
      {QStringLiteral("counters"), {}},
      {QStringLiteral("blocked"), {}},
  };
  return known;
}

// A wrong invocation: reported with the usage text, exit code 2.
struct UsageError {
  QString message;
};

// The parsed command line: the command word, each --name VALUE pair and each bare flag. A repeated
// valued option keeps its last value, because parse assigns into the map.
struct Options {
  QString command;
  std::map<QString, QString> values;
  std::set<QString> flags;

  // True for either kind of option. The exactly-one checks (onPostgres, newPassword, findAccount,
  // applyReset) compare two has() results, so equal answers mean both or neither were given.
  bool has(const char* name) const { return values.count(QString::fromLatin1(name)) || flags.count(QString::fromLatin1(name)); }
  // Returns empty text for an absent option, the same as for one given an empty value.
  QString value(const char* name) const {
    auto it = values.find(QString::fromLatin1(name));
    return it == values.end() ? QString() : it->second;
  }
  // Throws a UsageError such as "make-admin needs --store" when the option is absent or was given
  // as an empty string.
  QString required(const char* name) const {
    const QString v = value(name);
    if (v.isEmpty()) throw UsageError{QStringLiteral("%1 needs --%2").arg(command, QString::fromLatin1(name))};
    return v;
  }
};

// Reads args[0] as the command and every later argument as an option. A name in flags stands
// alone. A name in valued consumes the next argument whatever it looks like, so "--email --uid"
// takes "--uid" as the e-mail. Any other word is a UsageError.
Options parse(const QStringList& args, const std::set<QString>& valued, const std::set<QString>& flags) {
  Options o;
  o.command = args.value(0);
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (!a.startsWith(QLatin1String("--"))) throw UsageError{QStringLiteral("unexpected argument \"%1\"").arg(a)};
    const QString name = a.mid(2);
    // --password and --token are refused before the allowed sets are consulted, so every command
    // gives this message rather than "unknown option".
    if (name == QLatin1String("password") || name == QLatin1String("token"))
      throw UsageError{QStringLiteral("--%1 is not accepted: other users can read command lines; use --%1-file or "
                                      "--password-stdin")
                           .arg(name)};
    if (flags.count(name)) {
      o.flags.insert(name);
    } else if (valued.count(name)) {
      // A valued option given as the last argument has nothing to take.
      if (i + 1 >= args.size()) throw UsageError{QStringLiteral("--%1 needs a value").arg(name)};
      o.values[name] = args[++i];
    } else {
      throw UsageError{QStringLiteral("unknown option --%1 for %2").arg(name, o.command)};
    }
  }
  return o;
}

// Cleans the --store path. If it is not a directory, this throws not-found, or, with mayCreate,
// creates it through ensurePrivateFolder. Only create-account passes true, through openIdentity.
QString storeFolder(const Options& o, bool mayCreate) {
  const QString dir = QDir::cleanPath(o.required("store"));
  if (!QFileInfo(dir).isDir()) {
    if (!mayCreate)
      throw CloudException(QStringLiteral("not-found"), QStringLiteral("There is no store folder at %1.").arg(dir));
    identity::ensurePrivateFolder(dir);
  }
  return dir;
}

// Builds IdentityOptions from just the folder and io's password cost, which defaults to
// PasswordCost::interactive() in ConsoleIo.
std::unique_ptr<identity::IdentityService> openIdentity(const QString& folder, const ConsoleIo& io) {
  identity::IdentityOptions opt;
  opt.folder = folder;
  opt.passwordCost = io.passwordCost;  // no session file: the console never signs anybody in
  return std::make_unique<identity::IdentityService>(opt);
}

// The account commands work on a store folder (--store) or on the PostgreSQL database that
// servers share (--postgres), never both.
bool onPostgres(const Options& o) {
  // Throws when both or neither of the two are given, since has() answers the same in exactly
  // those cases.
  if (o.has("store") == o.has("postgres"))
    throw UsageError{QStringLiteral("%1 needs exactly one of --store and --postgres").arg(o.command)};
  return o.has("postgres");
}

// Without --postgres this opens the folder's identity store. With it, the service gets an
// openDatabase function that asks the PostgresIdentityStore opened here for a connection each time
// it is called.
std::unique_ptr<identity::IdentityService> openIdentity(const Options& o, bool mayCreate, const ConsoleIo& io) {
  if (!onPostgres(o)) return openIdentity(storeFolder(o, mayCreate), io);
  auto accounts = pgstore::PostgresIdentityStore::open(o.value("postgres"));
  identity::IdentityOptions opt;
  opt.openDatabase = [accounts] { return accounts->connect(); };
  opt.passwordCost = io.passwordCost;
  return std::make_unique<identity::IdentityService>(opt);
}

// Opens documents.sqlite in the folder. Without create, a missing file is reported here as
// not-found, before docstore is reached. make-admin and import pass true; export passes false.
std::shared_ptr<docstore::Store> openDocuments(const QString& folder, bool create) {
  docstore::OpenOptions opt;
  opt.create = create;
  const QString file = QDir(folder).filePath(QString::fromLatin1(kDocumentsFile));
  if (!create && !QFileInfo::exists(file))
    throw CloudException(QStringLiteral("not-found"), QStringLiteral("There is no document store in %1.").arg(folder));
  return docstore::Store::open(file, opt);
}

// The first line of a file only its owner may read.
QString readSecretFile(const QString& path, const char* what) {
  QFileInfo info(path);
  if (!info.isFile()) throw CloudException(QStringLiteral("not-found"), QStringLiteral("There is no file %1.").arg(path));
#ifndef Q_OS_WIN
  // On systems other than Windows, a file that group or others may read or write is refused before
  // any of its bytes are read.
  if (info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther))
    throw CloudException(QStringLiteral("permission-denied"),
                         QStringLiteral("%1 can be read by other users; make it private first (chmod 600).").arg(path));
#endif
  // The size limit bounds what a secret file may hold.
  const auto bytes = identity::readSmallFile(path, kMaxSecretFileBytes);
  if (!bytes) throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("Cannot read %1.").arg(path));
  // Keeps the bytes before the first newline, or all of them when there is none. A trailing
  // carriage return is then dropped, so "secret\r\nrest" gives "secret".
  QByteArray line = bytes->left(bytes->indexOf('\n') < 0 ? bytes->size() : bytes->indexOf('\n'));
  if (line.endsWith('\r')) line.chop(1);
  // An empty first line is refused even when later lines hold text.
  if (line.isEmpty())
    throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("%1 holds no %2.").arg(path, QString::fromLatin1(what)));
  return QString::fromUtf8(line);
}

// Takes exactly one source: the first line of --password-file, or one line from io.readSecretLine.
// With no reader set, at end of input, or on an empty line, the command fails with
// invalid-argument.
QString newPassword(const Options& o, ConsoleIo& io) {
  const bool fromFile = o.has("password-file");
  const bool fromStdin = o.has("password-stdin");
  if (fromFile == fromStdin) throw UsageError{QStringLiteral("%1 needs exactly one of --password-file and --password-stdin").arg(o.command)};
  if (fromFile) return readSecretFile(o.value("password-file"), "password");
  const auto line = io.readSecretLine ? io.readSecretLine(QStringLiteral("New password: ")) : std::nullopt;
  if (!line || line->isEmpty())
    throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("No password came on standard input."));
  return QString::fromUtf8(*line);
}

// Looks the account up by --email or --uid (exactly one must be given) and throws user-not-found
// when the identity service returns none.
identity::Account findAccount(identity::IdentityService& ids, const Options& o) {
  const bool byEmail = o.has("email");
  if (byEmail == o.has("uid")) throw UsageError{QStringLiteral("%1 needs exactly one of --email and --uid").arg(o.command)};
  const auto a = byEmail ? ids.accountByEmail(o.value("email")) : ids.account(o.value("uid"));
  if (!a) throw CloudException(QStringLiteral("user-not-found"), QStringLiteral("There is no such account."));
  return *a;
}

// Gives the uid alone when the account has no e-mail, otherwise "uid (email)".
QString describe(const identity::Account& a) {
  return a.email.isEmpty() ? a.uid : QStringLiteral("%1 (%2)").arg(a.uid, a.email);
}

// The profile name for an account that has none yet: its display name, else the e-mail's
// local part with dots and underscores as spaces.
QString profileName(const identity::Account& a) {
  // A display name that is only spaces counts as none.
  if (!a.displayName.trimmed().isEmpty()) return a.displayName.trimmed();
  const qsizetype at = a.email.indexOf(QLatin1Char('@'));
  // at > 0 skips an address that starts with '@'. "first.last_x@host" gives "first last x", while
  // "..@host" trims to empty text and falls back to "Admin".
  if (at > 0) {
    const QString local = a.email.left(at).replace(QRegularExpression(QStringLiteral("[._]+")), QStringLiteral(" ")).trimmed();
    if (!local.isEmpty()) return local;
  }
  return QStringLiteral("Admin");
}

int createAccount(const Options& o, ConsoleIo& io) {
  onPostgres(o);  // a wrong invocation is told before the password is asked for
  // Read before openIdentity runs with mayCreate, so a failed password read leaves no new store
  // folder behind.
  const QString password = newPassword(o, io);
  auto ids = openIdentity(o, true, io);
  // --name is optional; value() hands an empty name to createAccount when it is absent.
  const auto a = ids->createAccount(o.required("email"), password, o.value("name"));
  *io.out << "created account " << describe(a) << "\n";
  return 0;
}

// The full profile written when users/{uid} does not exist. createdAt is Value::serverTimestamp()
// rather than a reading of the local clock.
Value::Map adminProfile(const identity::Account& a) {
  return {{QStringLiteral("name"), profileName(a)},
          {QStringLiteral("email"), a.email},
          {QStringLiteral("role"), QStringLiteral("admin")},
          {QStringLiteral("isActive"), true},
          {QStringLiteral("createdAt"), Value::serverTimestamp()}};
}

// The profile made or changed in the shared database: read, then written only if nobody changed
// it meanwhile (a server may be writing it), again when somebody did.
bool makeAdminOnPostgres(const QString& conninfo, const identity::Account& a) {
  // Returns true when it created the profile. An existing document gets only role updated, under a
  // precondition on the update time just read. A missing one is Set with MustNotExist, so a
  // profile written meanwhile by someone else makes the commit fail instead of being overwritten.
  auto backend = pgstore::PostgresBackend::open(conninfo);
  const QString path = QStringLiteral("users/") + a.uid;
  // Each attempt reads afresh, so a retry may switch between update and create.
  for (int attempt = 0;; ++attempt) {
    const plugins::StoredDocument snap = backend->get(path);
    plugins::WriteSpec w;
    w.path = path;
    if (snap.exists) {
      w.op = plugins::WriteOp::Update;
      w.data = {{QStringLiteral("role"), QStringLiteral("admin")}};
      w.precondition = {plugins::Precondition::Kind::UpdateTimeEquals, snap.updateTime};
    } else {
      w.op = plugins::WriteOp::Set;
      w.data = adminProfile(a);
      w.precondition.kind = plugins::Precondition::Kind::MustNotExist;
    }
    try {
      backend->commit({w}, {});
      return !snap.exists;
    } catch (const CloudException& e) {
      // Only failed-precondition and aborted are retried. The fifth failure (attempt 4) or any
      // other error leaves the function.
      if (attempt >= 4 || (e.code() != QLatin1String("failed-precondition") && e.code() != QLatin1String("aborted")))
        throw;
    }
  }
}

int makeAdmin(const Options& o, ConsoleIo& io) {
  // The account must already exist in identity (findAccount throws otherwise); only the profile
  // document may be created here.
  auto ids = openIdentity(o, false, io);
  const auto a = findAccount(*ids, o);
  bool created = false;
  // Here o.has("postgres") matches onPostgres, because openIdentity has already thrown unless
  // exactly one of --store and --postgres was given.
  if (o.has("postgres")) {
    created = makeAdminOnPostgres(o.value("postgres"), a);
  } else {
    // create=true lets make-admin start documents.sqlite in a folder that has only identity data
    // so far.
    auto store = openDocuments(storeFolder(o, false), true);
    const QString path = QStringLiteral("users/") + a.uid;
    // The read and the write share one transaction. An existing profile gets a merge of role
    // alone, and a missing one gets the full adminProfile.
    store->runTransaction([&](docstore::Transaction& tx) {
      const auto snap = tx.get(path);
      created = !snap.exists;
      if (snap.exists) {
        tx.merge(path, Value(Value::Map{{QStringLiteral("role"), QStringLiteral("admin")}}));
      } else {
        tx.set(path, Value(adminProfile(a)));
      }
    });
  }
  *io.out << (created ? "created an administrator profile for " : "made administrator: ") << describe(a) << "\n";
  return 0;
}

// Shared by disable and enable; only the flag passed to the identity service and the printed word
// differ.
int setDisabled(const Options& o, ConsoleIo& io, bool disabled) {
  auto ids = openIdentity(o, false, io);
  const auto a = findAccount(*ids, o);
  ids->setDisabled(a.uid, disabled);
  *io.out << (disabled ? "disabled " : "enabled ") << describe(a) << "\n";
  return 0;
}

int applyReset(const Options& o, ConsoleIo& io) {
  // Checks --store/--postgres before any file is read, as createAccount does.
  onPostgres(o);
  if (o.has("mail") == o.has("token-file"))
    throw UsageError{QStringLiteral("apply-reset needs exactly one of --mail and --token-file")};
  QString token;
  if (o.has("mail")) {
    // The mail is read up to 64 * 1024 bytes. Unlike the token file, it is not checked for private
    // permissions.
    const auto mail = identity::readSmallFile(o.value("mail"), 64 * 1024);
    if (!mail) throw CloudException(QStringLiteral("not-found"), QStringLiteral("Cannot read %1.").arg(o.value("mail")));
    // Multiline mode anchors ^ and $ at each line, so the first whole line "Reset token: "
    // followed by letters, digits, '_' or '-' (with an optional CR) supplies the token. Text after
    // the token on that line makes it fail to match.
    const auto m = QRegularExpression(QStringLiteral("^Reset token: ([A-Za-z0-9_-]+)\\r?$"), QRegularExpression::MultilineOption)
                       .match(QString::fromUtf8(*mail));
    if (!m.hasMatch())
      throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("%1 is not a reset mail.").arg(o.value("mail")));
    token = m.captured(1);
  } else {
    // Takes the token file's first line, with surrounding whitespace trimmed.
    token = readSecretFile(o.value("token-file"), "token").trimmed();
  }
  // The password is asked for only once the token has been found, so a bad mail fails without
  // prompting.
  const QString password = newPassword(o, io);
  auto ids = openIdentity(o, false, io);
  const auto a = ids->applyPasswordReset(token, password);
  *io.out << "new password set for " << describe(a) << "\n";
  return 0;
}

// One page of a collection's documents in id order, after the given id.
using PageReader = std::function<std::vector<std::pair<QString, Value>>(const QString& collection, const std::optional<QString>& after)>;

// Queries ordered by document id, at most kPageSize at a time, after the given id, and returns
// each document's path and data. The lambda holds a copy of the shared pointer, so the store stays
// open as long as the reader exists.
PageReader storePages(std::shared_ptr<docstore::Store> store) {
  return [store](const QString& collection, const std::optional<QString>& after) {
    docstore::Query q = docstore::Query::of(collection);
    q.orderByDocumentId().take(kPageSize);
    if (after) q.after(*after);
    std::vector<std::pair<QString, Value>> page;
    for (const auto& d : store->query(q).docs) page.emplace_back(d.path, d.data);
    return page;
  };
}

// The same page contract over PostgresBackend::query. Each document's data is moved into a Value.
PageReader databasePages(std::shared_ptr<pgstore::PostgresBackend> db) {
  return [db](const QString& collection, const std::optional<QString>& after) {
    plugins::QuerySpec q;
    q.collection = collection;
    q.orderByDocumentId = true;
    q.startAfterId = after;
    q.limit = kPageSize;
    std::vector<std::pair<QString, Value>> page;
    for (auto& d : db->query(q)) page.emplace_back(d.path, Value(std::move(d.data)));
    return page;
  };
}

// Appends one JSON line per document and counts it. It recurses into the known sub-collections of
// each document before the next document, so a user's sessions follow right after that user's
// line. The lookup uses the last path segment, so "exams/E1/questions" is looked up as
// "questions", which has no entry and ends the recursion.
void exportCollection(const PageReader& pages, const QString& collection, QByteArray& out, int& count) {
  const QString name = collection.section(QLatin1Char('/'), -1);
  const auto known = knownCollections().find(name);
  std::optional<QString> after;
  for (;;) {
    const auto page = pages(collection, after);
    for (const auto& [path, data] : page) {
      out += writeLine(path, data);
      out += '\n';
      ++count;
      if (known != knownCollections().end())
        for (const auto& sub : known->second) exportCollection(pages, path + QLatin1Char('/') + sub, out, count);
    }
    // A full page goes on after the last document's id, the last segment of its path. A short page
    // ends the walk.
    if (int(page.size()) < kPageSize) break;
    after = page.back().first.section(QLatin1Char('/'), -1);
  }
}

// The whole export is built in memory before anything is written. With --out, the lines go to a
// private file and the count to out. Without it, the lines go to out and the count to err, so
// standard output holds only JSON lines.
int exportDocuments(const Options& o, ConsoleIo& io) {
  const PageReader pages = onPostgres(o) ? databasePages(pgstore::PostgresBackend::open(o.value("postgres")))
                                         : storePages(openDocuments(storeFolder(o, false), false));
  QByteArray lines;
  int count = 0;
  for (const auto& [name, subs] : knownCollections()) exportCollection(pages, name, lines, count);
  if (o.has("out")) {
    identity::writePrivateFile(o.value("out"), lines);
    *io.out << "exported " << count << " documents to " << o.value("out") << "\n";
  } else {
    *io.out << QString::fromUtf8(lines);
    *io.err << "exported " << count << " documents\n";
  }
  return 0;
}

// Works in two phases. First every non-blank line is parsed and its path checked, and each failure
// is kept with its line number. Any problem stops the import before the database or document file
// is opened. Then all writes go to the store in one importDocuments call.
int importDocuments(const Options& o, ConsoleIo& io) {
  const bool postgres = onPostgres(o);
  // The store folder is checked before the input file is opened, so a wrong --store is reported
  // first.
  const QString folder = postgres ? QString() : storeFolder(o, false);
  QFile in(o.required("in"));
  if (!in.open(QIODevice::ReadOnly))
    throw CloudException(QStringLiteral("not-found"), QStringLiteral("Cannot read %1.").arg(o.value("in")));
  std::vector<docstore::Write> writes;
  QStringList problems;
  int lineNo = 0;
  while (!in.atEnd()) {
    const QByteArray line = in.readLine();
    ++lineNo;
    // Blank lines are skipped but still counted, so the reported line numbers match the file.
    if (line.trimmed().isEmpty()) continue;
    try {
      auto doc = readLine(line);
      docstore::checkDocumentPath(doc.path);
      writes.push_back(docstore::Write::set(doc.path, doc.data));
    } catch (const CloudException& e) {
      problems << QStringLiteral("line %1: %2").arg(lineNo).arg(e.message());
    }
  }
  if (!problems.isEmpty()) {
    for (qsizetype i = 0; i < problems.size() && i < kMaxReportedLines; ++i) *io.err << problems[i] << "\n";
    if (problems.size() > kMaxReportedLines) *io.err << "… and " << (problems.size() - kMaxReportedLines) << " more\n";
    *io.err << "nothing was imported\n";
    return 1;
  }
  try {
    if (postgres) {
      auto db = pgstore::PostgresBackend::open(o.value("postgres"));
      std::vector<plugins::WriteSpec> sets;
      sets.reserve(writes.size());
      // Each write becomes a Set of the parsed map with an empty precondition.
      for (const auto& w : writes) sets.push_back({plugins::WriteOp::Set, w.path, w.data.toMap(), {}});
      db->importDocuments(sets);
    } else {
      // create=true: importing into a folder without documents.sqlite creates that file.
      openDocuments(folder, true)->importDocuments(writes);
    }
  } catch (const CloudException& e) {
    *io.err << e.code() << ": " << e.message() << "\nnothing was imported\n";
    return 1;
  }
  *io.out << "imported " << writes.size() << " documents\n";
  return 0;
}

}  // namespace

// The command list is fixed text. Only the collection list at the end comes from knownCollections,
// with sub-collections shown as "exams (with questions, keys)".
QString usage() {
  QStringList known;
  for (const auto& [name, subs] : knownCollections())
    known << (subs.isEmpty() ? name : QStringLiteral("%1 (with %2)").arg(name, subs.join(QStringLiteral(", "))));
  return QStringLiteral(
             "zelvano-console — administration of a Zelvano store folder\n"
             "\n"
             "Works directly on the store's files (identity.sqlite, documents.sqlite, outbox/), or on the\n"
             "database servers share, with NO access rules: whoever can run it on the folder (or reach the\n"
             "database) can do anything. The app and the servers may keep running meanwhile.\n"
             "Passwords and tokens are never taken from the command line (other users can read it): give\n"
             "them in a file only you can read (chmod 600) or on standard input.\n"
             "\n"
             "  create-account --store DIR --email E (--password-file F | --password-stdin) [--name N]\n"
             "  make-admin     --store DIR (--email E | --uid U)   sets \"role\" \"admin\" on users/{uid},\n"
             "                 creating the profile when it is missing\n"
             "  disable        --store DIR (--email E | --uid U)   the account can no longer sign in\n"
             "  enable         --store DIR (--email E | --uid U)\n"
             "  apply-reset    --store DIR (--mail F | --token-file F) (--password-file F | --password-stdin)\n"
             "                 F for --mail is a reset mail from DIR/outbox\n"
             "  export         --store DIR [--out F]                documents as JSON lines (to stdout without --out)\n"
             "  import         --store DIR --in F                   JSON lines; one bad line and nothing is written\n"
             "Every command takes --postgres CONNINFO instead of --store DIR for servers that share a\n"
             "PostgreSQL database.\n"
             "\n"
             "JSON lines: one document per line, {\"path\": \"users/U1\", \"data\": {...}}. Values keep their kind:\n"
             "integers are plain numbers without a fraction ({\"__int\": \"...\"} beyond 2^53), decimals are\n"
             "{\"__double\": 2.5} (or \"NaN\", \"Infinity\", \"-Infinity\"), timestamps {\"__ts\": [seconds, nanos]},\n"
             "and a map whose only key is one of these tags is wrapped as {\"__map\": {...}}. A plain number\n"
             "with a fraction reads as a decimal. Import replaces each named document (its times become\n"
             "the import time).\n"
             "Export covers these collections: %1.\n"
             "\n"
             "Exit status: 0 done, 1 refused or failed, 2 wrong usage.\n")
      .arg(known.join(QStringLiteral(", ")));
}

// No command prints usage to err and exits with 2; help, --help or -h print it to out and exit
// with 0. Each command parses only its own allowed options. The catches turn UsageError into 2
// plus usage, and CloudException or any other std::exception into 1.
int run(const QStringList& args, ConsoleIo& io) {
  const QString command = args.value(0);
  if (command.isEmpty() || command == QLatin1String("help") || command == QLatin1String("--help") ||
      command == QLatin1String("-h")) {
    *(command.isEmpty() ? io.err : io.out) << usage();
    return command.isEmpty() ? 2 : 0;
  }
  // The option set shared by make-admin, disable and enable.
  const std::set<QString> account{QStringLiteral("store"), QStringLiteral("postgres"), QStringLiteral("email"),
                                  QStringLiteral("uid")};
  try {
    if (command == QLatin1String("create-account")) {
      return createAccount(parse(args, {"store", "postgres", "email", "name", "password-file"}, {"password-stdin"}), io);
    }
    if (command == QLatin1String("make-admin")) return makeAdmin(parse(args, account, {}), io);
    if (command == QLatin1String("disable")) return setDisabled(parse(args, account, {}), io, true);
    if (command == QLatin1String("enable")) return setDisabled(parse(args, account, {}), io, false);
    if (command == QLatin1String("apply-reset")) {
      return applyReset(parse(args, {"store", "postgres", "mail", "token-file", "password-file"}, {"password-stdin"}), io);
    }
    if (command == QLatin1String("export")) return exportDocuments(parse(args, {"store", "postgres", "out"}, {}), io);
    if (command == QLatin1String("import")) return importDocuments(parse(args, {"store", "postgres", "in"}, {}), io);
    // Reaches the UsageError catch below, so an unknown command also prints usage.
    throw UsageError{QStringLiteral("unknown command \"%1\"").arg(command)};
  } catch (const UsageError& e) {
    *io.err << "zelvano-console: " << e.message << "\n\n" << usage();
    return 2;
  } catch (const CloudException& e) {
    *io.err << "zelvano-console: " << e.code() << ": " << e.message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    *io.err << "zelvano-console: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zel::console
