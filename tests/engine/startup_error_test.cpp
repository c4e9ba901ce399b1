#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include "platform/engine/startup_error.h"

namespace zel::engine {
namespace {

// The reason is shown as it stands: a file name or a server's words are never taken as markup.
TEST(StartupError, TheWindowSaysThatStartUpFailedAndWhyInPlainText) {
  const QString reason = QStringLiteral("the app library C:\\Zelvano\\data\\app.so is missing <b>");
  const std::unique_ptr<QMessageBox> box = startupErrorBox(reason);
  EXPECT_EQ(box->windowTitle(), "Zelvano");
  EXPECT_EQ(box->text(), "Zelvano could not start.");
  EXPECT_EQ(box->informativeText(), reason);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
}

// Nobody could close a window on a headless platform: the call returns at once and leaves none.
TEST(StartupError, HeadlessPlatformsGetNoWindowAndNoWait) {
  ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
  showStartupError(QStringLiteral("the store could not be opened"));
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<QMessageBox*>(w), nullptr);
}

}  // namespace
}  // namespace zel::engine
