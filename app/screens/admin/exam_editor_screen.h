#pragma once
// The exam editor: one page that creates a new exam (no id) or edits a stored one.
//
// Opening with an id loads the exam, its questions, its keys and its attempt count; once
// students have attempts the questions, keys, marks, price, shuffles and result mode are locked
// and only the description, instructions, schedule, course and exam type can be saved. A load
// that fails shows a retry page and no form, so an empty form can never be saved over (or
// beside) the stored exam; a missing exam says that it no longer exists.
//
// The save road, in order: every check (nothing written when one fails) → create the exam when
// it is new (its id is kept at once, so a retried save fills the same exam) → for an exam that
// already existed, read it and count its attempts again, refusing to touch the paper under live
// attempts → replace the questions and keys → patch the exam's fields, writing "status" only
// when this editor changes it and "resultsPublished" never. A failure part-way unpublishes an
// exam whose paper and fields no longer agree and says what was and was not written. While a
// save runs the whole form is disabled, so nothing typed meanwhile is lost.
//
// Leaving with unsaved edits asks first ("Discard changes?"). Everything asynchronous checks
// that the page is still shown before it touches it; writes in flight are not cancelled.
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/models/exam_model.h"
#include "app/screens/admin/exam_editor_form.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace zel::app {

class BusyButton;
class ExamPageBar;
class FormField;

class ExamEditorScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // Load the exam when an id is given, and follow the list of all exams for the pickers.
    // The gallery turns both off and feeds the states itself.
    bool live = true;
  };
  enum class Phase { form, loading, loadFailed, gone };

  explicit ExamEditorScreen(std::optional<QString> examId = std::nullopt, QWidget* parent = nullptr);
  ExamEditorScreen(std::optional<QString> examId, Options options, QWidget* parent = nullptr);
  ~ExamEditorScreen() override;

  // ---- the operations behind the buttons (tests and the gallery call them directly) ----
  QCoro::Task<> loadExisting();
  QCoro::Task<> save(bool publish);
  QCoro::Task<> repairAttemptCount();
  // "Attach image" of the question at `index`: the file dialog, then the upload.
  QCoro::Task<> attachImage(int index);
  // The back action as the page's guard sees it: true when the page may close now.
  bool requestLeave();

  // ---- state ----
  Phase phase() const { return phase_; }
  bool isLocked() const { return locked_; }
  bool isSaving() const { return saving_; }
  std::optional<QString> examId() const { return examId_; }
  QString status() const { return status_; }
  int64_t shownCount() const { return shownCount_; }
  bool countOutOfSync() const { return countedSubmissions_ != storedCounter_; }
  bool hasUnsavedChanges() const { return form_.signature() != savedSignature_; }
  // Every text shown through the snack bar, oldest first.
  const QStringList& messages() const { return messages_; }

  // The form as data. After changing it directly, call refresh() to redraw the page.
  ExamForm& form() { return form_; }
  void refresh();
  // Appends a new question of the kind ("mcq", "multi", "truefalse").
  void addQuestion(const QString& kind);
  // The live list the pickers offer (normally from the list of all exams).
  void setKnownExams(QList<ExamModel> exams);
  // The gallery's states without a store.
  void previewLoaded(const ExamModel& exam, const QList<QuestionModel>& questions, const AnswerKeys& keys,
                     int64_t storedCounter, int64_t countedSubmissions);
  void previewPhase(Phase phase);
  void previewSaving(bool saving);

  // The items of the two drop-downs as their values ("" for General / Uncategorized).
  QStringList folderChoices() const;
  QStringList typeChoices() const;
  // Course name of the form: its folder, or "General".
  QString courseName() const;

 private:
  void render();
  QWidget* buildForm();
  QWidget* lockBanner();
  QWidget* detailsCard();
  QWidget* questionSection();
  QWidget* questionCard(int index);
  QWidget* scheduleRow();
  void fillFolderPicker();
  void fillTypePicker();
  void updateBar();
  void updateTotal();
  void setSaving(bool saving);
  void _msg(const QString& text, int durationMs = 4000);
  void markField(const CheckFailure& failure);
  void clearFieldErrors();

  QCoro::Task<> _saveFrozenMetadata();
  QCoro::Task<> _confirmDeleteQuestion(int index);
  QCoro::Task<> _pickImage(std::weak_ptr<QuestionDraft> draft);
  QCoro::Task<> _pickDateTime(bool start);
  QCoro::Task<> _chooseFolder(int index);
  QCoro::Task<> _chooseType(int index);
  QCoro::Task<> _confirmLeave();

  Options options_;
  std::optional<QString> examId_;
  ExamForm form_;
  QString status_;
  bool resultsPublished_ = false;
  int64_t storedCounter_ = 0;
  int64_t countedSubmissions_ = 0;
  int64_t shownCount_ = 0;
  bool locked_ = false;
  bool saving_ = false;
  bool leaving_ = false;
  Phase phase_ = Phase::form;
  QString savedSignature_;
  QStringList messages_;
  QList<ExamModel> knownExams_;

  ExamPageBar* bar_ = nullptr;
  QPushButton* draftButton_ = nullptr;
  BusyButton* publishButton_ = nullptr;
  QVBoxLayout* bodyHost_ = nullptr;
  QPointer<QWidget> body_;
  QPointer<QScrollArea> scroll_;
  QPointer<QComboBox> folderBox_;
  QPointer<QComboBox> typeBox_;
  QPointer<QLabel> typeHint_;
  QPointer<QLabel> totalLabel_;
  QPointer<FormField> titleField_, durationField_, passField_, negativeField_, priceField_;
};

}  // namespace zel::app
