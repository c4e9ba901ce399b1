// Registering a folder of fonts: the start-up's way through fontconfig's cache and the
// any-time way through Qt's application fonts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/ui/font_folder.h"

#ifdef ZEL_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace zel::test {
namespace {

const char* kFont = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";

#ifdef ZEL_HAVE_FONTCONFIG
// Whether fontconfig lists `path` among the application's fonts.
bool applicationFontsHold(const QString& path) {
  FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
        QFileInfo(QFile::decodeName(reinterpret_cast<const char*>(file))).canonicalFilePath() ==
            QFileInfo(path).canonicalFilePath())
      return true;
  }
  return false;
}
#endif

TEST(FontFolder, RegistersEveryFontFileOfTheFolderAndNothingOfAMissingOne) {
  if (!QFile::exists(QString::fromLatin1(kFont))) GTEST_SKIP() << "no font at " << kFont;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString copy = dir.filePath(QStringLiteral("Mono.ttf"));
  ASSERT_TRUE(QFile::copy(QString::fromLatin1(kFont), copy));
  QFile notes(dir.filePath(QStringLiteral("README.txt")));  // not a font: not counted
  ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  notes.write("fonts");
  notes.close();

  EXPECT_EQ(ui::addFontFolderBeforeFirstUse(dir.filePath(QStringLiteral("missing"))), 0);
  EXPECT_EQ(ui::addFontFiles(dir.filePath(QStringLiteral("missing"))), 0);
  EXPECT_EQ(ui::addFontFolderBeforeFirstUse(dir.path()), 1);
#ifdef ZEL_HAVE_FONTCONFIG
  // fontconfig lists the copy among the application's fonts.
  EXPECT_TRUE(applicationFontsHold(copy));
  // fontconfig kept its scan of the folder in a cache file; the folder goes with this test.
  FcDirCacheUnlink(reinterpret_cast<const FcChar8*>(QFile::encodeName(dir.path()).constData()), nullptr);
#endif
  EXPECT_EQ(ui::addFontFiles(dir.path()), 1);
}

}  // namespace
}  // namespace zel::test
