#pragma once
// The user directory: every account (students and administrators) with its role, its active
// and onboarding state and how the user heard of the app, filtered by that source with a row
// of chips and searched by name, e-mail or roll number; a tap opens the student sheet, for
// administrators too.
//
// The newest profiles are live; older ones page in under them and a search or a source filter
// reads through every profile in the store (LivePagedRows).
// Threads: UI thread.
#include <QList>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/models/user_model.h"
#include "app/screens/admin/live_paged_rows.h"
#include "platform/state/async_value.h"

class QPushButton;

namespace zel::app {

class AdminListBody;
class SearchController;

class UsersDirectoryScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool watch = true;
  };
  explicit UsersDirectoryScreen(QWidget* parent = nullptr);
  explicit UsersDirectoryScreen(Options options, QWidget* parent = nullptr);
  ~UsersDirectoryScreen() override;

  void setUsers(state::AsyncValue<QList<UserModel>> users);
  void setSearch(const QString& text);
  // nullopt: all sources; "" keeps the profiles without a source.
  void setSource(const std::optional<QString>& key);

  AdminListBody* body() const { return body_; }
  QList<UserModel> shownUsers() const { return rows_->rows(); }
  QPushButton* sourceChip(const std::optional<QString>& key) const;

  // Whether a profile passes the source filter.
  static bool fromSource(const UserModel& user, const std::optional<QString>& key);
  // The second line of a card: roll number, source, and the "other" text.
  static QString cardLine(const UserModel& user);

 private:
  void restartWalk();
  void render();
  QWidget* _userCard(const UserModel& user);
  QWidget* _trailing(const UserModel& user);

  bool watch_;
  state::AsyncValue<QList<UserModel>> users_;
  QString search_;
  std::optional<QString> source_;
  SearchController* searchController_;
  QList<QPushButton*> chips_;
  AdminListBody* body_;
  PagedLoader* loader_;
  std::unique_ptr<LivePagedRows<UserModel>> rows_;
};

}  // namespace zel::app
