#pragma once
// Hands an exported CSV text to the system's share function.
//
// The file goes into a folder of its own, created fresh for each export with access for the
// user alone (0700) under an unpredictable name, never to a fixed path in the shared temporary
// folder where another local user could read the results or plant a link. The folder is
// removed once the share request has returned (the host's share plug-in has then made its copy).
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "platform/engine/messenger.h"

namespace zel::app {

// The file name for a base name: every character outside A-Z, a-z, 0-9, "_" and "-" becomes
// "_", a leading "-" too, at most 120 characters before ".csv"; an empty base gives "results".
QString csvFileName(const QString& baseName);

// Writes the text (UTF-8, no byte-order mark) and shares the file as the only item, through
// the default cloud app's messenger. Gives where the file went (the place the share function
// names, else the file's name), or nullopt when the user dismissed the share. Throws
// AppException when the file cannot be written and CloudException when the share call fails.
QCoro::Task<std::optional<QString>> shareCsv(QString csv, QString baseName);
QCoro::Task<std::optional<QString>> shareCsv(engine::Messenger* messenger, QString csv, QString baseName);

}  // namespace zel::app
