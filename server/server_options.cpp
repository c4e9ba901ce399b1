#include "server/server_options.h"

#include <QDir>
#include <algorithm>
#include <tuple>
#include <vector>

namespace zel::server {

QString ServerOptions::usage() {
  return QStringLiteral(
      "usage: zelvano-server (--store DIR | --postgres CONNINFO) --listen ADDR:PORT [--cert FILE --key FILE]\n"
      "                      [--mail FILE] [--submission-grace SECONDS] [--trusted-proxy ADDR]... [--google-client-id ID --google-keys FILE]\n"
      "  --store DIR        the deployment's store folder (documents and accounts)\n"
      "  --postgres CONNINFO  instead, the PostgreSQL database several servers share\n"
      "                     (\"postgresql://user@host/db\" or \"host=... dbname=...\")\n"
      "  --listen ADDR:PORT where apps connect (port 0: any free port)\n"
      "  --cert FILE        the server's certificate chain (PEM)\n"
      "  --key FILE         its private key (PEM, unencrypted, readable by the server only)\n"
      "  --submission-grace SECONDS  answers taken this long past an attempt's deadline (default 120)\n"
      "  --mail FILE        the SMTP relay for reset mails (JSON; without it they wait in the outbox)\n"
      "  --trusted-proxy ADDR  a reverse proxy in front of the server (repeatable): for connections\n"
      "                     from it, the address its X-Forwarded-For names counts as the app's\n"
      "  --connections-per-address N  open connections one address may hold (default 64)\n"
      "  --hashes-per-address N  password checks one address may have under way at once (default 2)\n"
      "  --max-connections N  open connections in all (default: what the descriptor limit allows)\n"
      "  --admin-reserve N  of those, the last N take administrators only (default 16)\n"
      "  --sign-in-timeout SECONDS  a connection not signed in by then is closed (default 120)\n"
      "  --io-threads N     threads that serve the connections' sockets (default: half the cores)\n"
      "  Without --cert and --key the server speaks plain ws:// and only on a loopback address.\n");
}

// args[0] is the program name, so reading starts at index 1. A scalar option given twice keeps its
// last value, while --trusted-proxy adds one address each time it appears.
std::optional<ServerOptions> ServerOptions::parse(const QStringList& args, QString& error) {
  ServerOptions o;
  QString listen, googleClient, googleKeys, grace;
  // Whole numbers within [low, high] for the limits; a bad one is an error, not a default.
  std::vector<std::tuple<QString, int*, int, int>> limits = {
      {QStringLiteral("--connections-per-address"), &o.maxConnectionsPerAddress, 1, 1000000},
      {QStringLiteral("--hashes-per-address"), &o.hashesPerSource, 1, 10000},
      {QStringLiteral("--max-connections"), &o.maxConnections, 1, 10000000},
      {QStringLiteral("--admin-reserve"), &o.adminReserve, 0, 100000},
      {QStringLiteral("--sign-in-timeout"), &o.signInTimeoutSeconds, 1, 86400},
      {QStringLiteral("--io-threads"), &o.ioThreads, 1, 256},
  };
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    // Takes the option's value by moving i past it, so the loop's ++i then lands on the next
    // option. When the option is the last word, it writes the error and returns false without
    // reading past the list.
    auto value = [&](QString& into) {
      if (i + 1 >= args.size()) {
        error = QStringLiteral("%1 needs a value").arg(a);
        return false;
      }
      into = args[++i];
      return true;
    };
    bool ok = true;
    if (a == QLatin1String("--store")) ok = value(o.storeDir);
    else if (a == QLatin1String("--postgres")) ok = value(o.postgres);
    else if (a == QLatin1String("--listen")) ok = value(listen);
    else if (a == QLatin1String("--cert")) ok = value(o.certFile);
    else if (a == QLatin1String("--key")) ok = value(o.keyFile);
    else if (a == QLatin1String("--google-client-id")) ok = value(googleClient);
    else if (a == QLatin1String("--google-keys")) ok = value(googleKeys);
    else if (a == QLatin1String("--mail")) ok = value(o.mailFile);
    else if (a == QLatin1String("--submission-grace")) ok = value(grace);
    else if (a == QLatin1String("--trusted-proxy")) {
      QString proxy;
      QHostAddress address;
      ok = value(proxy);
      // setAddress accepts only a numeric IPv4 or IPv6 address, so a host name is refused here
      // rather than looked up.
      if (ok && !address.setAddress(proxy)) {
        error = QStringLiteral("--trusted-proxy must be a numeric address, not \"%1\"").arg(proxy);
        return std::nullopt;
      }
      if (ok) o.trustedProxies.append(address);
    }
    else if (auto limit = std::find_if(limits.begin(), limits.end(), [&](const auto& l) { return std::get<0>(l) == a; });
             limit != limits.end()) {
      QString text;
      if (!value(text)) return std::nullopt;
      bool numberOk = false;
      const int n = text.toInt(&numberOk);
      // With --io-threads, "0" and "300" fall outside 1..256 and "12x" fails toInt. All three are
      // refused with the range in the message, and none falls back to a default.
      if (!numberOk || n < std::get<2>(*limit) || n > std::get<3>(*limit)) {
        error = QStringLiteral("%1 must be a whole number from %2 to %3").arg(a).arg(std::get<2>(*limit)).arg(std::get<3>(*limit));
        return std::nullopt;
      }
      *std::get<1>(*limit) = n;
    } else {
      error = QStringLiteral("unknown option %1").arg(a);
      return std::nullopt;
    }
    // A false ok means value() has already written the error.
    if (!ok) return std::nullopt;
  }
  // Equal emptiness means both are missing or both are given. The message tells which of the two
  // cases it was.
  if (o.storeDir.isEmpty() == o.postgres.isEmpty()) {
    error = o.storeDir.isEmpty() ? QStringLiteral("--store or --postgres is required")
                                 : QStringLiteral("--store and --postgres exclude each other");
    return std::nullopt;
  }
  // An absolute path means documentsFile() and identityFile() name the same files whatever the
  // working directory is later.
  if (!o.storeDir.isEmpty()) o.storeDir = QDir(o.storeDir).absolutePath();
  // Splitting at the last colon keeps an IPv6 address whole. "[::1]:8443" gives host "[::1]",
  // which the next line strips to "::1", with port 8443. A missing --listen (index -1) or a value
  // such as ":8080" (index 0) is refused.
  const qsizetype colon = listen.lastIndexOf(QLatin1Char(':'));
  if (colon <= 0) {
    error = QStringLiteral("--listen must be ADDR:PORT");
    return std::nullopt;
  }
  QString host = listen.left(colon);
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
  bool portOk = false;
  // The port is checked against 65535 before the narrowing cast below, so an out-of-range value is
  // refused rather than wrapped. Port 0 passes and means any free port.
  const uint port = listen.mid(colon + 1).toUInt(&portOk);
  if (!o.address.setAddress(host) || !portOk || port > 65535) {
    error = QStringLiteral("--listen must be ADDR:PORT with a numeric address, not \"%1\"").arg(listen);
    return std::nullopt;
  }
  o.port = quint16(port);
  // The grace is checked only when it was given. Otherwise the default taken from
  // DeploymentSettings stays.
  if (!grace.isEmpty()) {
    bool graceOk = false;
    o.submissionGraceSeconds = grace.toInt(&graceOk);
    if (!graceOk || o.submissionGraceSeconds < 0 ||
        o.submissionGraceSeconds > plugins::DeploymentSettings::kMaxSubmissionGraceSeconds) {
      error = QStringLiteral("--submission-grace must be whole seconds from 0 to %1")
                  .arg(plugins::DeploymentSettings::kMaxSubmissionGraceSeconds);
      return std::nullopt;
    }
  }
  if (o.certFile.isEmpty() != o.keyFile.isEmpty()) {
    error = QStringLiteral("--cert and --key go together");
    return std::nullopt;
  }
  // Depends on the cert/key check above: an unsecured server must have a loopback listen address.
  if (!o.secure() && !o.address.isLoopback()) {
    error = QStringLiteral("without --cert and --key the server listens on a loopback address only");
    return std::nullopt;
  }
  // Either Google option alone is enough to load the config. The issuer is fixed here, not taken
  // from the command line.
  if (!googleClient.isEmpty() || !googleKeys.isEmpty())
    o.google = identity::GoogleConfig::load(googleClient, QStringLiteral("https://accounts.google.com"), googleKeys);
  // Tests and benchmarks sign in thousands of times; the stored hashes keep their own cost, so
  // this changes only the cost of passwords set through this server.
  if (qEnvironmentVariableIsSet("ZELVANO_SERVER_CHEAP_PASSWORDS")) o.passwordCost = identity::PasswordCost::minimal();
  return o;
}

QString ServerOptions::documentsFile() const { return QDir(storeDir).filePath(QStringLiteral("documents.sqlite")); }
QString ServerOptions::identityFile() const {
  return QDir(storeDir).filePath(QString::fromLatin1(identity::IdentityService::kDatabaseFile));
}

}  // namespace zel::server
