#pragma once
// A call made in a state where it cannot run (no signed-in user, say). Unlike AppException it
// is a programming or flow fault rather than a refusal meant for the user.
#include <QString>
#include <stdexcept>

namespace zel::app {

class StateError : public std::logic_error {
 public:
  explicit StateError(const QString& message) : std::logic_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

}  // namespace zel::app
