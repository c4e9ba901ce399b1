#pragma once
// The top bar of the exam pages: a back arrow that runs the window's back action (so a page's
// back guard is asked, as with Esc), the title on one line, and an optional widget at the end.
#include <QFrame>
#include <QString>

class QLabel;
class QToolButton;

namespace zel::app {

class ExamPageBar : public QFrame {
  Q_OBJECT
 public:
  explicit ExamPageBar(const QString& title, QWidget* trailing = nullptr, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QToolButton* backButton() const { return back_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void elide();
  QToolButton* back_;
  QLabel* title_;
  QString fullTitle_;
};

// A card frame (16 px corners, outline-variant border) with a vertical layout and padding.
QFrame* examCard(int padding = 16, QWidget* parent = nullptr);

}  // namespace zel::app
