#pragma once
// The administrator's list of every exam, whatever its status: search by title, filter by
// folder, publish and unpublish, delete (with a typed confirmation when students submitted or
// paid), and the way into the exam editor and an exam's results.
//
// The list pages through every exam of the store, newest first (PagedLoader over
// examListQuery): a search or a folder asks the store again instead of sifting the rows
// already shown, so the oldest exam is as reachable as the newest. The folder filter counts
// every exam of the store. After its own writes the screen reads the changed exam back and
// redraws its card; when a page pushed from here closes (the editor, results) and on F5 it
// reads the list again, keeping the search and the folder. The top of the list (its first
// page's worth) stays live: exams that others add, change or delete there show at once.
//
// Threads: UI thread. After every await the screen checks it is still shown.
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <map>
#include <optional>

#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

class QComboBox;
class QScrollArea;
class QVBoxLayout;

namespace zel::ui {
class ModalRoute;
class PageStack;
}  // namespace zel::ui

namespace zel::app {

class CapBanner;
class DashboardSearch;
class PagedListFooter;
class PagedLoader;
class SearchController;
class Slot;

class ExamsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ExamsScreen(QWidget* parent = nullptr);
  ~ExamsScreen() override;

  // The screen in one state from given values, without the store (the screen gallery).
  struct Fixture {
    enum class State { loading, error, noExams, data } state = State::data;
    QList<ExamModel> exams;
    std::map<QString, int64_t> folderCounts;
    bool more = false;  // the list has further pages
    QString query;
    std::optional<QString> folder;
  };
  static ExamsScreen* detached(const Fixture& fixture);

  // What the list shows now.
  const QList<ExamModel>& shownExams() const { return shown_; }
  QString query() const { return query_; }
  std::optional<QString> selectedFolder() const { return folder_; }
  // The drop-down's items after "All folders": "Class 10 (4)", …
  QStringList folderItems() const;
  PagedLoader* loader() const { return loader_; }

  // The same as typing into the search field / choosing in the drop-down.
  void setQuery(const QString& text);
  void selectFolder(const std::optional<QString>& folder);
  // Reads the list and the folder counts again.
  void reload();

  // The card's middle line: "Class 10 · Full Test · 25 questions · 1 hr · 100 marks · ₹49".
  static QString cardFacts(const ExamModel& exam);
  // The footer's line once every page is shown: "All 12 exams are shown." / "3 exams matched."
  static QString endText(int shown, bool searching);
  // An error's text for a toast: a leading "Exception:" removed, trimmed, cut at 140 + "…".
  static QString cleanError(const QString& text);
  // Whether the typed confirmation enables its button: the trimmed text is exactly DELETE.
  static bool deleteConfirmed(const QString& typed);

  QCoro::Task<> togglePublish(ExamModel exam);
  QCoro::Task<> deleteExam(ExamModel exam);
  // A dialog whose confirming button (`action`) is enabled only while the field reads DELETE;
  // true when confirmed, false when cancelled or dismissed.
  QCoro::Task<bool> confirmTyped(const QString& objectName, const QString& title, const QString& text,
                                 const QString& action);
  // The typed confirmation's text for an exam students paid for, naming the paid orders.
  static QString paidOrdersText(const ExamModel& exam, const QList<OrderModel>& paid);

 signals:
  // The list, the folder counts or a card changed (tests and the gallery wait on it).
  void changed();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  ExamsScreen(bool live, QWidget* parent);
  void startList();
  void watchTop();
  void onTop(const cloud::QuerySnapshot& snap);
  QCoro::Task<> loadFolders(int generation);
  void showPage(const QList<ExamModel>& exams, bool first);
  void showFirstError(const QString& error);
  void buildDataFrame();
  void buildList();
  void rebuildFolderBox();
  void updateBanner();
  QWidget* examCard(const ExamModel& exam);
  void replaceCard(const ExamModel& exam);
  void removeCard(const QString& examId);
  QCoro::Task<> readBack(QString examId);
  void toast(const QString& text, int type);
  void placeFab();
  void followStack();

  Slot* body_;
  QWidget* fab_;
  SearchController* search_;
  QPointer<QWidget> dataFrame_;
  QPointer<QComboBox> folderBox_;
  QPointer<Slot> listSlot_;
  QPointer<QScrollArea> scroll_;
  QPointer<QWidget> listContent_;
  QPointer<QVBoxLayout> cards_;
  QPointer<CapBanner> banner_;
  PagedListFooter* footer_;
  PagedLoader* loader_;
  QPointer<ui::PageStack> stack_;
  bool covered_ = false;

  QString query_;
  std::optional<QString> folder_;
  QString listedQuery_;
  std::optional<QString> listedFolder_;
  QList<ExamModel> shown_;
  std::map<QString, QPointer<QWidget>> cardOf_;
  std::map<QString, int64_t> folderCounts_;
  bool countsKnown_ = false;
  int foldersGeneration_ = 0;
  bool foldersWanted_ = false;
  QTimer* searchDelay_;
  bool live_ = true;
  Subscription top_;
};

}  // namespace zel::app
