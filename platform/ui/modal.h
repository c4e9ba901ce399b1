#pragma once
// Modal routes over a window: dialogs (a centred card) and bottom sheets (anchored to the
// bottom edge, rounded top corners, a drag handle), both over a scrim that takes every click.
// An opened route puts the keyboard focus on its main button (the one marked with
// markMainAction(), else the content's first enabled default button), so Space or Enter
// answers it; without one, on the content.
// The dismiss policy says whether a tap on the scrim or the back action closes the route
// without an answer; code inside the route closes it with an answer by closeEnclosing().
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <vector>

#include "platform/base/task.h"

namespace zel::ui {

struct DismissPolicy {
  bool barrier = true;  // a tap on the scrim closes without an answer
  bool back = true;     // the back action closes without an answer
};

struct SheetOptions {
  // Tallest the sheet may grow, as a share of the window's height.
  double maxHeightFraction = 9.0 / 16.0;
  bool showDragHandle = true;
  DismissPolicy dismiss;
};

class ModalRoute : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { dialog, sheet };

  ModalRoute(QWidget* window, QWidget* content, Kind kind, DismissPolicy policy,
             SheetOptions sheet = {});
  ~ModalRoute() override;

  // The topmost open route over `window` (nullptr when none).
  static ModalRoute* topmost(const QWidget* window);
  static std::vector<ModalRoute*> openRoutes(const QWidget* window);
  // The route holding `inside`, or nullptr.
  static ModalRoute* enclosing(const QWidget* inside);
  // Closes the route holding `inside` with `result`; false when there is none.
  static bool closeEnclosing(const QWidget* inside, const QVariant& result = {});

  Kind kind() const { return kind_; }
  // The widget the route was opened from; the route closes when that page leaves the stack.
  QWidget* opener() const { return opener_; }
  void setOpener(QWidget* w) { opener_ = w; }
  QWidget* content() const { return content_; }
  QWidget* card() const { return card_; }
  DismissPolicy policy() const { return policy_; }
  void setPolicy(DismissPolicy policy) { policy_ = policy; }

  // Closes with an answer (ignored once finished).
  void finish(const QVariant& result = {});
  bool isFinished() const { return finished_; }
  // The dismiss paths; each returns whether the route closed.
  bool dismissByBack();
  bool dismissByBarrier();
  // The answer; invalid when dismissed.
  QCoro::Task<QVariant> result() const;

 signals:
  void finished(const QVariant& result);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();
  QWidget* window_;
  QWidget* content_;
  QWidget* card_ = nullptr;
  QPointer<QWidget> opener_;
  Kind kind_;
  DismissPolicy policy_;
  SheetOptions sheet_;
  bool finished_ = false;
  Completer<QVariant> done_;
  int dragStartY_ = -1;
  int dragOffset_ = 0;
};

// Opens a dialog holding `content` over the context's window.
ModalRoute* openDialog(QWidget* context, QWidget* content, DismissPolicy policy = {});
QCoro::Task<QVariant> showDialog(QWidget* context, QWidget* content, DismissPolicy policy = {});
// Opens a bottom sheet holding `content` over the context's window.
ModalRoute* openBottomSheet(QWidget* context, QWidget* content, SheetOptions options = {});
QCoro::Task<QVariant> showBottomSheet(QWidget* context, QWidget* content, SheetOptions options = {});

// The content of the usual alert dialog: optional icon, title, text or a body widget, and a
// row of buttons each closing the dialog with its value.
struct DialogAction {
  enum class Style { text, outlined, filled, danger };
  QString label;
  QVariant value;
  Style style = Style::text;
  bool enabled = true;
};
struct AlertSpec {
  QString icon;  // icon font name, empty for none
  QColor iconColor;
  QString title;
  QString text;
  QWidget* body = nullptr;  // shown under the text
  std::vector<DialogAction> actions;
};
QWidget* alertContent(const AlertSpec& spec);

// Marks `button` as the one a dialog focuses when it opens. alertContent marks its last enabled
// filled or danger action (else its last enabled one).
void markMainAction(QWidget* button);

// The variant property the theme's style sheet keys button looks on.
void setButtonStyle(QWidget* button, DialogAction::Style style);

}  // namespace zel::ui
