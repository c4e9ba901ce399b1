#pragma once
// What the window shows while a school's server cannot be reached and nobody is signed in yet:
// which of the usual causes it is (nothing answers at the address, the name does not resolve,
// the certificate is not trusted or is for another name), in words for the office that set the
// app up, with Retry. The link keeps trying by itself; the sign-in gate replaces this page as
// soon as the server answers.
#include <QCoro/QCoroTask>
#include <QWidget>

#include "platform/cloud/server_link.h"

class QLabel;
class QPushButton;

namespace zel::app {

class ServerUnreachableScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ServerUnreachableScreen(QWidget* parent = nullptr);
  void setStatus(const cloud::LinkStatus& status);

  // The page's title and the advice under the reason, by the link's code.
  static QString titleFor(const QString& code);
  static QString adviceFor(const QString& code);

 private:
  QCoro::Task<> retry();

  QLabel* title_;
  QLabel* reason_;
  QLabel* advice_;
  QPushButton* retry_;
  bool retrying_ = false;
};

}  // namespace zel::app
