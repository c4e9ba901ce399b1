/*
 * Defines the constructors of the two exception kinds and two helpers that turn a caught
 * std::exception_ptr into screen text or a cloud error code. Each helper rethrows the pointer and
 * picks the text by which catch clause matches.
 */
#include "platform/base/errors.h"

namespace zel {

CloudException::CloudException(QString code, QString message)
    : std::runtime_error(("[" + code + "] " + message).toStdString()),
      code_(std::move(code)),
      message_(std::move(message)) {}

QString CloudException::text() const { return QStringLiteral("[%1] %2").arg(code_, message_); }

AppException::AppException(QString sentence)
    : std::runtime_error(sentence.toStdString()), sentence_(std::move(sentence)) {}

QString errorText(const std::exception_ptr& error) {
  if (!error) return {};
  // AppException and CloudException both derive from std::runtime_error, so they must be caught
  // before std::exception or they would print bare what().
  try {
    std::rethrow_exception(error);
  } catch (const AppException& e) {
    return e.text();
  } catch (const CloudException& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

// Only a CloudException carries a code; every other error, including AppException, gives an empty
// string.
QString errorCode(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const CloudException& e) {
    return e.code();
  } catch (...) {
    return {};
  }
}

}  // namespace zel
