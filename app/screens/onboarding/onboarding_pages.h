#pragma once
// The three pages of onboarding: profile details, course, and how the student heard of the
// app. Each writes its answers into the student's profile and then asks the screen to move on;
// every step may be left empty, and an empty step writes nothing.
#include <QCoro/QCoroTask>
#include <QColor>
#include <QFrame>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/user_model.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace zel::app {

class BusyButton;
class FormField;

// The snack bar and diagnostic line of a failed onboarding write.
void reportOnboardingFailure(QWidget* context, const char* what, const QString& error);
inline constexpr int kOnboardingSnackMs = 4000;

class OnboardingProfilePage : public QWidget {
  Q_OBJECT
 public:
  OnboardingProfilePage(const UserModel& profile, std::function<void()> onNext, QWidget* parent = nullptr);
  // The student ID card follows the latest profile.
  void setRollNo(const std::optional<QString>& rollNo);
  bool isSaving() const { return saving_; }
  FormField* ageField() const { return age_; }
  FormField* mobileField() const { return mobile_; }

  static constexpr int kMaxMobileLength = 15;

 private:
  QCoro::Task<> _save();
  void setSaving(bool saving);

  std::function<void()> onNext_;
  bool saving_ = false;
  QLabel* rollNo_;
  FormField* age_;
  FormField* mobile_;
  BusyButton* next_;
};

class OnboardingClassPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr char kCustom[] = "__custom__";
  static constexpr int kMaxCustomLength = 80;

  OnboardingClassPage(const std::optional<QString>& currentClass, std::function<void()> onNext,
                      QWidget* parent = nullptr);
  bool isSaving() const { return saving_; }
  // The selected value: a course, kCustom, or empty for none.
  QString selected() const;
  QComboBox* courseBox() const { return course_; }
  FormField* customField() const { return custom_; }

 private:
  QCoro::Task<> _next();
  void setSaving(bool saving);
  void selectionChanged();

  std::function<void()> onNext_;
  bool saving_ = false;
  QComboBox* course_;
  FormField* custom_;
  BusyButton* next_;
};

// One heard-about source as a selectable card.
class SourceCard : public QFrame {
  Q_OBJECT
 public:
  SourceCard(const QString& key, const QString& label, QWidget* parent = nullptr);
  QString key() const { return key_; }
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  QSize sizeHint() const override { return {360, 56}; }

 signals:
  void tapped(const QString& key);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  QString key_;
  bool selected_ = false;
  QColor fill_;
  QVariantAnimation fillAnim_;
  QWidget* check_;
};

class OnboardingHeardAboutPage : public QWidget {
  Q_OBJECT
 public:
  struct Option {
    QString key;
    QString label;
  };
  // The sources in display order.
  static const std::vector<Option>& options();
  static constexpr int kMaxOtherLength = 100;

  OnboardingHeardAboutPage(const std::optional<QString>& heardAbout, const std::optional<QString>& heardAboutOther,
                           QWidget* parent = nullptr);
  bool isSaving() const { return saving_; }
  std::optional<QString> selected() const { return selected_; }
  void _select(const QString& key);
  FormField* otherField() const { return other_; }
  SourceCard* card(const QString& key) const;

 private:
  QCoro::Task<> _finish();
  void setSaving(bool saving);
  void refresh();

  bool saving_ = false;
  std::optional<QString> selected_;
  std::vector<SourceCard*> cards_;
  FormField* other_;
  QPushButton* done_;
};

}  // namespace zel::app
