#pragma once
// Registers a folder of font files (*.otf, *.ttf) with the font database.
//
// addFontFolderBeforeFirstUse is the fast way, for a program's start-up. Where the system's
// fonts come from fontconfig (Linux), the folder is handed to fontconfig as an application
// font folder: fontconfig reads the files once, keeps what it learnt in its cache (the user's
// cache folder, or the system's when that is writable) and from then on reads only that cache.
// Adding each file through QFontDatabase::addApplicationFont made fontconfig take every file
// apart again (its characters, its languages) at every start, a millisecond or so a file. Qt
// learns of the folder's fonts when it first lists the system's fonts, so the call must come
// before anything has used the font database (measured or drawn any text); it is then as if
// the fonts were installed. Without fontconfig, or when it refuses the folder, each file is
// added through Qt instead.
//
// addFontFiles adds each file through Qt's application fonts, which works at any time.
//
// Both return how many font files were registered (0 for a missing or empty folder). The font
// database is thread-safe: both may run on any thread.
#include <QString>

namespace zel::ui {

int addFontFolderBeforeFirstUse(const QString& dir);
int addFontFiles(const QString& dir);

}  // namespace zel::ui
