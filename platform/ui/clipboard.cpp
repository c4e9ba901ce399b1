/*
 * Reads and writes plain text on the application's system clipboard through QGuiApplication.
 */
#include "platform/ui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace zel::ui {

void Clipboard::setText(const QString& text) { QGuiApplication::clipboard()->setText(text); }
QString Clipboard::text() { return QGuiApplication::clipboard()->text(); }

}  // namespace zel::ui
