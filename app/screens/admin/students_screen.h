#pragma once
// Students: blocked and active students in two tabs (Blocked first) with one search over name,
// e-mail and roll number; block, unblock and delete a profile, each after a dialog; a tap on
// a row opens the student sheet.
//
// Administrators are never listed, so nobody can block an administrator (themselves included)
// from here. The newest profiles of each tab are live; older ones page in under them and a
// search reads through every profile in the store (LivePagedRows). The tab counts are the
// store's counts of students in each state.
// Threads: UI thread.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <memory>

#include "app/models/user_model.h"
#include "app/screens/admin/live_paged_rows.h"
#include "platform/state/async_value.h"

class QTabBar;

namespace zel::app {

class AdminListBody;
class SearchController;

class StudentsScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool watch = true;
  };
  explicit StudentsScreen(QWidget* parent = nullptr);
  explicit StudentsScreen(Options options, QWidget* parent = nullptr);
  ~StudentsScreen() override;

  void setBlocked(state::AsyncValue<QList<UserModel>> users);
  void setActive(state::AsyncValue<QList<UserModel>> users);
  void setCounts(int64_t blocked, int64_t active);
  void setSearch(const QString& text);
  void setTab(int index);

  QTabBar* tabBar() const { return tabs_; }
  AdminListBody* body() const { return body_; }
  QList<UserModel> shownStudents() const { return rows_->rows(); }

  // The profiles that are not administrators, in order.
  static QList<UserModel> _onlyStudents(const QList<UserModel>& users);
  // Name, e-mail or roll number containing the search text (trimmed, lower-cased).
  static bool matches(const UserModel& user, const QString& search);
  // The block dialog's text: the name's first word.
  static QString blockText(const UserModel& user);

  QCoro::Task<> _setActive(UserModel user, bool active);
  QCoro::Task<> _deleteUser(UserModel user);

 private:
  bool blockedTab() const;
  const state::AsyncValue<QList<UserModel>>& current() const;
  void restartWalk();
  void render();
  void renderTabs();
  QWidget* row(const UserModel& user, bool blocked);
  void refreshCounts();
  QCoro::Task<> countInStore(int generation);

  bool watch_;
  state::AsyncValue<QList<UserModel>> blocked_;
  state::AsyncValue<QList<UserModel>> active_;
  std::optional<std::pair<int64_t, int64_t>> counts_;
  int countGeneration_ = 0;
  QString search_;
  QTabBar* tabs_;
  SearchController* searchController_;
  AdminListBody* body_;
  PagedLoader* loader_;
  std::unique_ptr<LivePagedRows<UserModel>> rows_;
};

}  // namespace zel::app
