#pragma once
// The page on which a student takes a timed exam: full screen, a server-corrected countdown,
// the question with its options, review marks, the palette, and the submission with its
// Submitting / Submit failed states. The logic lives in ExamPlayerState; this page shows it,
// forwards the student's taps and the app's lifecycle, and hands over to ResultScreen.
//
// The page cannot be closed by back or by closing the window while the exam runs: both open
// the confirm-submit dialog instead.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/screens/student/exam_player_state.h"
#include "platform/ui/modal.h"

class QLabel;
class QPushButton;
class QStackedLayout;
class QFrame;

namespace zel::ui {
class LinearProgress;
}

namespace zel::app {

class QuestionView;
class QuestionPalette;
class ExamPageBar;

class ExamPlayerScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // Open the attempt at once (the gallery shows a state it sets itself).
    bool open = true;
    // The service to use; the provider's when empty.
    std::shared_ptr<AttemptService> service;
  };
  ExamPlayerScreen(ExamModel exam, AttemptModel attempt, QWidget* parent = nullptr);
  ExamPlayerScreen(ExamModel exam, AttemptModel attempt, Options options, QWidget* parent = nullptr);
  ~ExamPlayerScreen() override;

  ExamPlayerState* state() const { return state_; }
  // Whether the running exam is kept out of screenshots and screen recordings. Only Windows
  // offers a window that capture tools cannot read; elsewhere nothing stops them.
  static constexpr bool blocksScreenCapture() {
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
  }
  // The confirm-submit dialog (nothing while submitting).
  void openConfirmSubmit();
  // The open confirm-submit / "Leave detected" dialog, or nullptr.
  ui::ModalRoute* confirmDialog() const { return confirm_ && !confirm_->isFinished() ? confirm_.data() : nullptr; }
  ui::ModalRoute* violationDialog() const {
    return violation_ && !violation_->isFinished() ? violation_.data() : nullptr;
  }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  // A letter or digit left unused by the control with the focus picks that option.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void build();
  void render();
  void renderClock();
  void renderRecordsWarning();
  void showViolationDialog(int64_t count);
  void goToResult();
  void shutDown();
  bool onBack();
  void setSecureMode(bool on);
  QCoro::Task<> saveAndMove(int index);
  void placeVeil();

  ExamPlayerState* state_;
  bool shutDown_ = false;
  bool stackWatched_ = false;
  QStackedLayout* pages_ = nullptr;
  QWidget* loadingPage_ = nullptr;
  QWidget* errorPage_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  QWidget* takingPage_ = nullptr;
  QFrame* clock_ = nullptr;
  QLabel* clockIcon_ = nullptr;
  QLabel* clockText_ = nullptr;
  QFrame* emptyClock_ = nullptr;
  QLabel* emptyClockText_ = nullptr;
  ui::LinearProgress* progress_ = nullptr;
  QLabel* progressText_ = nullptr;
  // "Offline" beside the progress while the school's server cannot be reached.
  QWidget* offlineNote_ = nullptr;
  // The countdown on the "Submission not confirmed" card: the deadline runs on meanwhile.
  QLabel* failedClockText_ = nullptr;
  QuestionView* questionView_ = nullptr;
  QuestionPalette* palette_ = nullptr;
  QPushButton* markButton_ = nullptr;
  QPushButton* clearButton_ = nullptr;
  QPushButton* prevButton_ = nullptr;
  QPushButton* nextButton_ = nullptr;
  QPushButton* submitButton_ = nullptr;
  // The warning that this machine's copy of the answers is not kept as it should be; one on
  // the question page and one on the empty-paper page.
  QList<QFrame*> recordsBanners_;
  QWidget* veil_ = nullptr;
  QWidget* submittingCard_ = nullptr;
  QWidget* failedCard_ = nullptr;
  QWidget* submitReason_ = nullptr;
  QLabel* submitReasonText_ = nullptr;
  QLabel* failedReason_ = nullptr;
  QPointer<ui::ModalRoute> confirm_;
  QPointer<ui::ModalRoute> violation_;
  int clockBand_ = -1;
};

}  // namespace zel::app
