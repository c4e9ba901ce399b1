// A tiny app library: proves that the engine loads a library, checks it, runs its entry point
// and shows its root view. Built in variants that the engine must refuse.
#include <QByteArray>
#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "platform/engine/app_abi.h"

#ifndef ZEL_TEST_APP_BUILD_ID
#define ZEL_TEST_APP_BUILD_ID kZelEngineBuildId
#endif

namespace {
int gEntryRuns = 0;
}  // namespace

ZEL_APP_EXPORT const char* zel_app_build_id() { return ZEL_TEST_APP_BUILD_ID; }

ZEL_APP_EXPORT int zel_test_app_entry_runs() { return gEntryRuns; }

#ifndef ZEL_TEST_APP_NO_ENTRY
namespace {

// When the host program runs us for a test, say what the window looks like once it is on
// screen, then close it the way a user would.
void reportWhenShown(QWidget* root, int closeAfterMs) {
  auto* timer = new QTimer(root);
  QObject::connect(timer, &QTimer::timeout, root, [root, timer, closeAfterMs] {
    QWidget* window = root->window();
    if (window == root || !window->isVisible()) return;
    timer->stop();
    std::printf("shown title=\"%s\" size=%dx%d root=%dx%d\n", window->windowTitle().toUtf8().constData(),
                window->width(), window->height(), root->width(), root->height());
    std::fflush(stdout);
    QTimer::singleShot(closeAfterMs, window, [window] { window->close(); });
  });
  timer->start(20);
}
}  // namespace

ZEL_APP_EXPORT void zel_app_main(const ZelAppContext* context) {
  ++gEntryRuns;
  QStringList args;
  for (int i = 0; i < context->argc; ++i) args << QString::fromLatin1(QByteArray(context->argv[i]).toHex());
  auto* label = new QLabel(QStringLiteral("test app|") + args.join(QLatin1Char('|')));
  label->setObjectName(QStringLiteral("testAppRoot"));
  for (int i = 0; i < context->argc; ++i) std::printf("arg%d=%s\n", i, QByteArray(context->argv[i]).toHex().constData());
  std::fflush(stdout);
  context->set_root_widget(context, label);
  const QByteArray closeAfter = qgetenv("ZEL_TEST_APP_CLOSE_MS");
  if (!closeAfter.isEmpty()) reportWhenShown(label, closeAfter.toInt());
}
#endif
