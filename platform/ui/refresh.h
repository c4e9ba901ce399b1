#pragma once
// The desktop form of pull-to-refresh: a refresh action bound to F5 (and to any refresh
// button the screen shows) for one view. While a refresh runs a second one is ignored.
#include <QAction>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QToolButton>
#include <functional>

namespace zel::ui {

class RefreshController : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<QCoro::Task<>()>;

  // F5 refreshes while `view` (or a child of it) is in the active window.
  RefreshController(QWidget* view, Handler handler);
  ~RefreshController() override;

  QAction* action() const { return action_; }
  bool isRefreshing() const { return *running_; }
  // A round icon button that triggers the action.
  QToolButton* makeButton(QWidget* parent = nullptr) const;

 public slots:
  void refresh();

 signals:
  void refreshingChanged(bool refreshing);

 private:
  static QCoro::Task<> run(QPointer<RefreshController> self, Handler handler, std::shared_ptr<bool> running);
  QAction* action_;
  Handler handler_;
  std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
};

}  // namespace zel::ui
