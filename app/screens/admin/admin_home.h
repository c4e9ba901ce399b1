#pragma once
// The administrator's home: the platform's figures, the exam mix, fourteen days of revenue,
// what needs attention, the latest activity and the quick actions; the way into every other
// admin screen (admin_routes.h). The authentication gate shows it for role "admin".
//
// It watches the dashboard counters, the orphan count, the newest orders, profiles and
// attempts, the exams (for titles) and the revenue by day, and redraws whenever one of them
// delivers. States follow the counters alone: an error (even with figures held) shows the
// error view with Retry; no figures yet shows the loading view; otherwise the dashboard, which
// keeps its figures while they refresh. The other inputs count as empty while they load or
// fail. F5 is the desktop's pull to refresh.
//
// detached() builds the view from given values without the providers (the screen gallery).
// Threads: UI thread. After the awaited orphan clean-up it draws only while still shown.
#include <QCoro/QCoroTask>
#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <vector>

#include "app/core/date_time.h"
#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "app/models/user_model.h"
#include "app/providers/providers.h"
#include "app/services/dashboard_revenue.h"
#include "platform/state/async_value.h"

class QScrollArea;

namespace zel::app {

class Slot;

class AdminHome : public QWidget {
  Q_OBJECT
 public:
  // Everything the view shows.
  struct Inputs {
    state::AsyncValue<DashboardCounts> counts;
    state::AsyncValue<int64_t> orphans;
    state::AsyncValue<QList<OrderModel>> orders;
    state::AsyncValue<QList<UserModel>> users;
    state::AsyncValue<QList<AttemptModel>> attempts;
    state::AsyncValue<QList<ExamModel>> exams;
    state::AsyncValue<RevenueDays> revenue;
  };

  // One row of the activity list.
  struct Activity {
    std::optional<DateTime> time;
    QString icon;
    QColor color;
    QString title;
    QString subtitle;
  };

  explicit AdminHome(QWidget* parent = nullptr);
  static AdminHome* detached(Inputs inputs);

  // Compact rupees: ₹999, ₹1.0k, ₹10k, ₹1.0L, ₹10.0M.
  static QString inr(int64_t amount);
  // "All 25 active" or "22 of 25 active"; active = students − blocked within 0 … students.
  static QString studentsCaption(int64_t students, int64_t blocked);
  static int64_t activeStudents(int64_t students, int64_t blocked);
  // The newest ten activities of the three lists, newest first, undated last. Exam titles come
  // from `titles` (exam id → title); an unknown exam shows its id.
  static std::vector<Activity> activities(const QList<UserModel>& users, const QList<OrderModel>& orders,
                                          const QList<AttemptModel>& attempts, const std::map<QString, QString>& titles);
  // The texts of the attention rows ("3 payment(s) waiting for verification", …) or the all-clear.
  static QStringList attentionTexts(const DashboardCounts& counts, int64_t orphans);

  const Inputs& inputs() const { return in_; }
  QCoro::Task<> purgeOrphans();

 signals:
  void redrawn();

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  AdminHome(bool live, QWidget* parent);
  void watchProviders();
  void refresh();
  void render();
  void scheduleRender();
  QWidget* dashboard(const DashboardCounts& counts);
  QWidget* appBar(bool actions);
  QWidget* statGrid(const DashboardCounts& counts);
  QWidget* examMix(const DashboardCounts& counts);
  QWidget* revenueSection(int64_t total);
  QWidget* attentionSection(const DashboardCounts& counts, int64_t orphans);
  QWidget* activitySection();
  QWidget* quickActions();
  std::map<QString, QString> examTitles() const;
  void lookUpMissingTitles();
  QCoro::Task<> fetchTitle(QString examId);

  bool live_;
  Inputs in_;
  Slot* body_;
  QPointer<QScrollArea> scroll_;
  int lastWidth_ = 0;
  bool renderPending_ = false;
  // Titles of exams outside the loaded list, read one by one for the activity rows.
  std::map<QString, QString> fetchedTitles_;
  std::map<QString, bool> titleAsked_;
};

}  // namespace zel::app
