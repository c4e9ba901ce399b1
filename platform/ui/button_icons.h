#pragma once
// Icons in buttons, fitted once for the whole application: a button shows its icon at the size
// the icon was drawn for, and a label beside an icon keeps a gap from it.
//
// Qt shows a button's icon in a 16-pixel slot unless the button was given another size
// (setIconSize), and puts 4 pixels between icon and label. The app's icons are drawn at 18-24
// pixels and set on buttons all over the app without a size: they were shown shrunk, and their
// glyphs ran up against the label ("Sign In", "Submit", "Mark", "Sign out"). Installed on the
// application, the fitting runs as a button is polished, shown or painted (so an icon set later,
// as Mark's flag turns, is fitted at its next paint):
//   - a button whose icon size was never set gets the icon's own size (the largest size the
//     icon offers); a size the button set itself stays;
//   - a push button with a label (or a tool button showing its label beside the icon) gets its
//     icon widened by kGap - 4 transparent pixels on the label's side (leading in right-to-left
//     layouts), so the label sits kGap pixels from the glyph. The size hint grows with it, so
//     the label is never squeezed, whatever style sheet the button has.
// A button can opt out with the property "keepIconSize" set to true.
//
// Threads: the UI thread only. install() once per application; the filter lives as long as it.
#include <QObject>
#include <QPointer>

class QAbstractButton;
class QApplication;

namespace zel::ui {

class ButtonIcons : public QObject {
 public:
  // Between an icon and its label, in pixels.
  static constexpr int kGap = 8;

  static ButtonIcons* install(QApplication& app);
  // Fits one button now (what the filter does); safe to call again, it changes nothing then.
  static void fit(QAbstractButton* button);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;
};

}  // namespace zel::ui
