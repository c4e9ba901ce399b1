/*
 * Registers a folder's .otf and .ttf files. When fontconfig is built in, the whole folder goes to
 * fontconfig. Otherwise, or when fontconfig refuses it, each file goes through Qt, and the count
 * is returned.
 */
#include "platform/ui/font_folder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFontDatabase>

#ifdef ZEL_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace zel::ui {

namespace {
QStringList fontFiles(const QDir& folder) {
  return folder.entryList({QStringLiteral("*.otf"), QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
}
}  // namespace

int addFontFiles(const QString& dir) {
  const QDir folder(dir);
  int added = 0;
  for (const QString& name : fontFiles(folder)) {
    if (QFontDatabase::addApplicationFont(folder.filePath(name)) >= 0)
      ++added;
    else
      qWarning().noquote() << "font not loaded:" << name;
  }
  return added;
}

int addFontFolderBeforeFirstUse(const QString& dir) {
#ifdef ZEL_HAVE_FONTCONFIG
  const QDir folder(dir);
  const qsizetype files = fontFiles(folder).size();
  // A missing folder, or one with no .otf or .ttf file, adds nothing.
  if (files == 0) return 0;
  const QByteArray path = QFile::encodeName(folder.absolutePath());
  // Every listed file is counted, since fontconfig only reports whether it took the folder.
  if (FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(path.constData()))) return int(files);
  qWarning().noquote() << "fontconfig did not take the font folder" << dir << "- adding its files one by one";
#endif
  return addFontFiles(dir);
}

}  // namespace zel::ui
