#pragma once
// The two exception kinds of the system.
//
// CloudException: a failure of the platform (database, identity service, channels, network),
// with a short text code such as "permission-denied" and a message.
// AppException: a refusal of a service, carrying one complete sentence for the user.
#include <QString>
#include <exception>
#include <stdexcept>

namespace zel {

class CloudException : public std::runtime_error {
 public:
  CloudException(QString code, QString message = {});
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  // "[code] message", the form screens show when they print an error as it is.
  QString text() const;

 private:
  QString code_;
  QString message_;
};

class AppException : public std::runtime_error {
 public:
  explicit AppException(QString sentence);
  const QString& sentence() const { return sentence_; }
  // "Exception: " + sentence.
  QString text() const { return QStringLiteral("Exception: ") + sentence_; }

 private:
  QString sentence_;
};

// The text form of any caught error: AppException → "Exception: …", CloudException → "[code] …",
// anything else → what().
QString errorText(const std::exception_ptr& error);
// The cloud error code, or empty when the error is not a CloudException.
QString errorCode(const std::exception_ptr& error);

}  // namespace zel
