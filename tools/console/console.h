#pragma once
// The administration console: works on a store folder's files directly (or, for the account
// commands, on the PostgreSQL database several servers share), with no access rules,
// for what a deployment's administrator does outside the app (the first administrator above
// all). main.cpp wires it to the terminal; tests drive it with their own streams.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <functional>
#include <optional>

#include "platform/identity/identity_service.h"

namespace zel::console {

// The store's files inside a store folder (the same names the app's deployment settings use).
inline constexpr char kDocumentsFile[] = "documents.sqlite";

struct ConsoleIo {
  QTextStream* out = nullptr;
  QTextStream* err = nullptr;
  // One line of standard input, without its line end (for --password-stdin); nullopt at end
  // of input. The prompt is for a terminal only.
  std::function<std::optional<QByteArray>(const QString& prompt)> readSecretLine;
  identity::PasswordCost passwordCost = identity::PasswordCost::interactive();
};

QString usage();

// Runs one command (arguments without the program name). Exit codes: 0 done, 1 refused or
// failed (the reason is on err), 2 wrong usage.
int run(const QStringList& args, ConsoleIo& io);

}  // namespace zel::console
