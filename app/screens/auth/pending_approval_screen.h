#pragma once
// What a student whose access an administrator paused sees: the notice and a way to sign out.
#include <QCoro/QCoroTask>
#include <QWidget>

class QPushButton;

namespace zel::app {

class PendingApprovalScreen : public QWidget {
  Q_OBJECT
 public:
  explicit PendingApprovalScreen(QWidget* parent = nullptr);

 private:
  QCoro::Task<> signOut();
  QPushButton* signOut_;
};

}  // namespace zel::app
