#pragma once
// The top-level window over Qt, with the same contract as the Win32 base window: a window of
// DPI-scaled geometry whose events all pass through one virtual handler, one embedded child
// that fills it and has the focus, and a quit when it is destroyed, if asked for.
//
// Events are "messages": the message is the event type and wparam the QEvent*. Destruction is
// a message of its own (kDestroyMessage, wparam 0), sent when the window goes, whoever closes it.
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <string>

#include "host/dpi.h"
#include "platform/engine/engine.h"

namespace zel::host {

class QtWindow {
 public:
  using WindowHandle = ZelNativeWindow;  // the top-level QWidget*
  using MessageResult = intptr_t;
  static constexpr unsigned kDestroyMessage = QEvent::User + 0x0002;
  static constexpr unsigned kFontChangeMessage = QEvent::ApplicationFontChange;

  explicit QtWindow(unsigned int (*monitorDpi)(ZelNativeMonitor) = &ZelGetDpiForMonitor);
  virtual ~QtWindow();
  QtWindow(const QtWindow&) = delete;
  QtWindow& operator=(const QtWindow&) = delete;

  // A hidden window at origin and size (logical pixels), scaled for the DPI of the screen at
  // the origin. Replaces a window made before. False when the window or afterCreate fails.
  bool createNativeWindow(const std::u16string& title, Point origin, Size size);
  void releaseNativeWindow();
  // In physical pixels.
  Geometry clientRect() const;
  void embedChild(ZelNativeWindow child);
  void setQuitWhenDestroyed(bool quit) { quitWhenDestroyed_ = quit; }
  bool showNormal();
  QWidget* window() const;

  static int liveWindowCount();
  static bool classRegistered();

 protected:
  // The base handling; anything it does not handle gets Qt's default treatment of the event.
  virtual MessageResult processWindowMessage(WindowHandle window, unsigned message, uintptr_t wparam, intptr_t lparam);
  virtual bool afterCreate() { return true; }
  virtual void beforeDestroy() {}

 private:
  class Frame;
  void destroyFrame(bool fromItsOwnEvent);

  unsigned int (*monitorDpi_)(ZelNativeMonitor);
  bool quitWhenDestroyed_ = false;
  Frame* frame_ = nullptr;
  QPointer<QWidget> child_;
};

}  // namespace zel::host
