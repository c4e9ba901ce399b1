#pragma once
// The administrator's results: without an exam, a chooser of every exam (with a notice and a
// clean-up for submissions whose exam is gone); with one, its submissions.
//
// For the chosen exam the header carries the exam's status, the release of its results, a
// summary over every attempt, "Export CSV" (every attempt, with the number of rows written and
// where they went) and "Recompute scores". The list pages through every attempt (newest start
// first), and its search (student name or roll number) asks the store rather than the rows
// already shown. The rows loaded follow the store: the newest attempts, as many as are loaded
// (up to 300), are one live window, so a submission arrives and a started exam turns into a
// score while the administrator watches; older pages beyond it are read once. The summary
// follows the window too (read again over every attempt, at most every few seconds, when the
// exam has more attempts than the window holds). A progress line runs while a regrade or an
// export works.
//
// Every outcome is a toast shown only while the screen is shown. UI thread only.
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/widgets/common/app_toast.h"
#include "platform/base/stream.h"
#include "platform/state/async_value.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace zel::ui {
class LinearProgress;
}

namespace zel::app {

class PagedListFooter;
class PagedLoader;
class SearchController;
class Slot;
class CapBanner;
template <typename Model>
class LivePagedRows;

// The figures of the summary line, over every attempt of an exam.
struct ResultsSummary {
  int64_t attempts = 0;
  int64_t submitted = 0;
  int64_t graded = 0;
  int64_t passed = 0;
  double percentSum = 0;

  static ResultsSummary of(const QList<AttemptModel>& attempts);
  // "12 attempts · 10 submitted · avg 64.5% · 2 ungraded · 5 passed"; "" for none.
  QString text() const;
};

class ResultsScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // Follow the providers and read the store (the page); previews call the setters.
    bool live = true;
  };
  explicit ResultsScreen(std::optional<ExamModel> exam = std::nullopt, QWidget* parent = nullptr);
  ResultsScreen(std::optional<ExamModel> exam, Options options, QWidget* parent = nullptr);
  ~ResultsScreen() override;

  std::optional<ExamModel> chosenExam() const { return exam_; }
  void chooseExam(const std::optional<ExamModel>& exam);

  // Previews and the providers feed these.
  void setExams(const state::AsyncValue<QList<ExamModel>>& exams);
  void setOrphans(int64_t orphans);
  // The summary (none: still reading; an error text: failed) and a page of the list.
  void setSummary(const std::optional<ResultsSummary>& summary, const QString& error = {});
  void showAttempts(const QList<AttemptModel>& attempts, bool first, bool complete);
  void showListError(const QString& error);

  bool recomputing() const { return recomputing_; }
  bool exporting() const { return exporting_; }
  const QList<AttemptModel>& shownAttempts() const { return shown_; }
  QString summaryText() const;

  // "results_" and the title with every UTF-16 unit outside A-Z, a-z, 0-9, "_" and "-" as "_".
  static QString exportBaseName(const QString& title);

 private:
  void render();
  // What the chooser shows: built again only when this changes (the orphan count alone changes
  // only its card), so the exams and the count arriving one after the other build the cards once.
  enum class ChooserShows { loading, error, empty, list };
  ChooserShows chooserShows() const;
  QWidget* chooser();
  QWidget* orphanCard();
  QString orphanTitleText() const;
  QWidget* examView();
  QWidget* attemptCard(const AttemptModel& attempt);
  void renderHeader();
  void updateBanner(bool complete);
  void reload();
  void startList();
  QCoro::Task<> loadSummary();
  // The live window of the newest attempts, `limit` of them.
  void listenWindow(int limit);
  void setWindow(const QList<AttemptModel>& attempts);
  void setWindowError(const QString& error);
  void scheduleRows();
  void renderRows();
  void placeCards(const QList<AttemptModel>& rows);
  // Lays the page out at once, from the scroll area down to the list.
  void layOutNow();

  void _showAttemptDetail(const AttemptModel& attempt);
  QCoro::Task<> _deleteAttempt(ExamModel exam, AttemptModel attempt);
  QCoro::Task<> _recompute(ExamModel exam);
  QCoro::Task<> _export(ExamModel exam);
  QCoro::Task<> _publishResults(ExamModel exam);
  QCoro::Task<> _cleanupOrphans();
  void _msg(const QString& text, ToastType type = ToastType::info);
  void updateBusy();

  bool live_;
  std::optional<ExamModel> exam_;
  state::AsyncValue<QList<ExamModel>> exams_;
  int64_t orphans_ = 0;
  QString query_;
  bool recomputing_ = false;
  bool exporting_ = false;
  std::optional<ResultsSummary> summary_;
  QString summaryError_;
  int summaryGeneration_ = 0;
  QList<AttemptModel> shown_;

  SearchController* search_;
  Slot* body_;
  // The chooser on screen (none while an exam is chosen), what it shows, its list and the
  // orphans' card at the list's top.
  QPointer<QWidget> chooser_;
  ChooserShows chooserShown_ = ChooserShows::loading;
  QList<ExamModel> chooserExams_;
  int64_t chooserOrphans_ = 0;
  QVBoxLayout* chooserList_ = nullptr;
  QWidget* orphanCard_ = nullptr;
  QLabel* orphanTitle_ = nullptr;
  // The chosen exam's view, kept while the exam stays chosen.
  QWidget* view_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* chips_ = nullptr;
  QPushButton* publish_ = nullptr;
  QLabel* summaryLabel_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* recompute_ = nullptr;
  ui::LinearProgress* progress_ = nullptr;
  QLabel* progressText_ = nullptr;
  CapBanner* banner_ = nullptr;
  Slot* listState_ = nullptr;
  QWidget* listBox_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  PagedListFooter* footer_ = nullptr;
  PagedLoader* loader_ = nullptr;

  // The live list (the page, not previews).
  std::unique_ptr<LivePagedRows<AttemptModel>> rows_;
  Subscription windowSub_;
  int windowLimit_ = 0;
  int windowGeneration_ = 0;
  bool windowArrived_ = false;
  bool windowFailed_ = false;
  bool rowsDue_ = false;
  QTimer* summaryTimer_ = nullptr;
  // The cards shown, by attempt id, with the attempt each shows: an unchanged attempt keeps
  // its card when the window moves.
  QHash<QString, QWidget*> cards_;
  QHash<QString, AttemptModel> cardModels_;
};

}  // namespace zel::app
