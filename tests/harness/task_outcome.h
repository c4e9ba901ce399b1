#pragma once
// How a task ended, in the form assertions compare: the sentence of the AppException it threw,
// or the code of the CloudException; empty when it completed.
#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <string>

#include "platform/base/errors.h"
#include "support/test_support.h"

namespace zel::test {

// The sentence of the AppException a task throws, or "" when it completes. Other exceptions
// pass through. (T may be void: await has a form for valueless tasks.)
template <typename T>
QString refusalOf(QCoro::Task<T> task) {
  try {
    await(std::move(task));
  } catch (const AppException& e) {
    return e.sentence();
  }
  return {};
}

// The same as text for gtest's messages; any other exception reads "<other: …>".
std::string sentenceOf(QCoro::Task<> task);

// The code of the CloudException a task throws, or "" when it completes.
template <typename T>
QString cloudCodeOf(QCoro::Task<T> task) {
  try {
    await(std::move(task));
  } catch (const CloudException& e) {
    return e.code();
  }
  return {};
}

// A task's outcome without its value, for the helpers above.
template <typename T>
QCoro::Task<> discard(QCoro::Task<T> task) {
  co_await std::move(task);
}

}  // namespace zel::test
