#pragma once
// The pieces the sign-in, registration and onboarding screens are built from: the rounded
// logo, the error box, a labelled text field with an error line, a button that shows a
// progress ring while its action runs, and a divider with a caption.
#include <QColor>
#include <QFrame>
#include <QHBoxLayout>
#include <QToolButton>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/core/theme.h"

namespace zel::ui {
class AnimationClock;
}

namespace zel::app {

// The app logo as a square with rounded corners.
class RoundedLogo : public QWidget {
  Q_OBJECT
 public:
  RoundedLogo(int size, int radius, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }
  // A smaller or larger logo, the corner radius scaled with it.
  void setLogoSize(int size);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int size_;
  int radius_;
  QImage logo_;
};

// A spinning ring in one colour, for buttons whose label it replaces.
class RingSpinner : public QWidget {
  Q_OBJECT
 public:
  RingSpinner(int diameter, QColor color, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int diameter_;
  QColor color_;
  ui::AnimationClock* clock_;
};

// The error-container box above a form: an optional error icon and the text.
class ErrorBox : public QFrame {
  Q_OBJECT
 public:
  explicit ErrorBox(bool withIcon, QWidget* parent = nullptr);
  // Shown while a text is set.
  void setText(const std::optional<QString>& text);
  QString text() const;

 private:
  QLabel* label_;
};

// A field with its label above, an optional leading icon, and a line below that shows the
// error when there is one and the helper text otherwise.
class FormField : public QWidget {
  Q_OBJECT
 public:
  FormField(const QString& label, const QString& icon = {}, QWidget* parent = nullptr);
  QLineEdit* edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  void setHelper(const QString& helper);
  void setError(const std::optional<QString>& error);
  std::optional<QString> error() const { return error_; }
  // Whether typing clears the error (forms that check only on submit keep it until then).
  void setClearsErrorOnEdit(bool clears) { clearsOnEdit_ = clears; }

 private:
  void refreshLine();
  bool clearsOnEdit_ = true;
  QLineEdit* edit_;
  QLabel* line_;
  QString helper_;
  std::optional<QString> error_;
};

// The e-mail and password fields the sign-in forms share: the names tests and the forms look
// them up by, and errors that stay until the next submit.
FormField* emailField();
FormField* passwordField(const QString& label);


// A push button that, while busy, is disabled and shows a ring: in place of its icon next to
// the busy label when one is given, else in place of the whole label.
class BusyButton : public QPushButton {
  Q_OBJECT
 public:
  BusyButton(const QString& label, const QString& icon = {}, QWidget* parent = nullptr);
  void setBusyLabel(const QString& label) { busyLabel_ = label; }
  void setRingSize(int size);
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void placeRing();
  QString label_;
  QString busyLabel_;
  QIcon icon_;
  bool busy_ = false;
  RingSpinner* ring_ = nullptr;
  int ringSize_ = 20;
};

// The bar at the top of every page: an optional back arrow, the title on one line (cut with
// an ellipsis when it does not fit, in full as the tooltip), and a trailing widget. It has no
// fill or divider of its own: the page's background runs under it, the same on every page.
class PageBar : public QWidget {
  Q_OBJECT
 public:
  explicit PageBar(const QString& title, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const { return fullTitle_; }
  // The back arrow runs `onBack`; hidden until set.
  void setBackAction(std::function<void()> onBack);
  void setBackVisible(bool visible);
  bool backVisible() const;
  // A widget before the title (an app's logo), after the back arrow.
  void setLeading(QWidget* w);
  void setTrailing(QWidget* w);
  QToolButton* backButton() const { return back_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void elide();
  QToolButton* back_;
  QLabel* title_;
  QString fullTitle_;
  QHBoxLayout* row_;
  std::function<void()> onBack_;
};

// A horizontal line with a caption in its middle.
QWidget* dividerWithText(const QString& caption);

// A scroll area's content: `column` centred and at most `maxWidth` wide, keeping its own
// minimum height so that nothing inside is squeezed.
QWidget* centredColumn(QWidget* column, int maxWidth);

// The frame of a page that scrolls under its bar (settings, licences, sign-up): `page` gets
// the page background and a margin-less column holding a PageBar with `title`, whose back
// arrow runs the window's back action so that the page's back guard is asked, as with Esc,
// over a frameless scroll area that takes the rest of the height. The caller fills the area,
// usually with a centredColumn.
QScrollArea* scrollingPage(QWidget* page, const QString& title);

// A card frame (16 px corners, soft border) with the given padding.
QFrame* formCard(int padding = 28);

// A label in a text style, optionally muted.
QLabel* styledLabel(const QString& text, TextStyle style, bool muted = false);

}  // namespace zel::app
