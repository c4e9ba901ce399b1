#pragma once
// AsyncValue<T>: what a stream or future provider holds.
//
// Three shapes:
//   loading  - no result yet for the current build; the value of an earlier build may be kept
//              (isLoading() && hasValue(): a reload, "refreshing"), so a screen can keep showing
//              what it had while fresh data comes;
//   data     - the latest value;
//   error    - the build failed; the last value delivered before the failure may be kept.
// A loading state never carries an error: a reload starts clean and keeps only the value.
#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/base/errors.h"

namespace zel::state {

// Raised for misuse of the container: dependency cycles, a value required before it exists,
// a reference used after its provider was rebuilt or its container destroyed.
class ProviderError : public std::logic_error {
 public:
  explicit ProviderError(const QString& message) : std::logic_error(message.toStdString()) {}
};

template <typename T>
class AsyncValue {
 public:
  // A fresh provider starts loading without a value.
  AsyncValue() = default;

  static AsyncValue loading() { return AsyncValue(); }
  static AsyncValue data(T value) {
    AsyncValue v;
    v.loading_ = false;
    v.value_.emplace(std::move(value));
    return v;
  }
  static AsyncValue error(std::exception_ptr error, std::optional<T> previous = std::nullopt) {
    AsyncValue v;
    v.loading_ = false;
    v.error_ = std::move(error);
    v.value_ = std::move(previous);
    return v;
  }

  bool isLoading() const { return loading_; }
  bool hasValue() const { return value_.has_value(); }
  bool hasError() const { return static_cast<bool>(error_); }
  // Reloading while still holding the value of an earlier build.
  bool isRefreshing() const { return loading_ && value_.has_value(); }

  // The held value (also the kept one while reloading or after a failure); never throws.
  const std::optional<T>& valueOrNull() const { return value_; }

  // The held value, nullopt while the first load runs. A build that failed before delivering
  // any value raises its error here, so a dependant that reads it fails with the same error.
  std::optional<T> value() const {
    throwIfFailedWithoutValue();
    return value_;
  }

  // Like value(), with a fallback while loading.
  T valueOr(T fallback) const {
    throwIfFailedWithoutValue();
    return value_ ? *value_ : std::move(fallback);
  }

  // The value; raises the error when failed, ProviderError when nothing has arrived yet.
  const T& requireValue() const {
    if (error_) std::rethrow_exception(error_);
    if (!value_) throw ProviderError(QStringLiteral("The value is still loading."));
    return *value_;
  }

  std::exception_ptr error() const { return error_; }
  // The error's text in the form screens print it ("Exception: …", "[code] …"); empty without error.
  QString errorText() const { return error_ ? zel::errorText(error_) : QString(); }

  // Picks one view of the state. A reload that keeps a value shows that value, so lists do not
  // flicker on pull-to-refresh; an error wins over a kept value, since it means the data is stale.
  //   data(const T&), loading(), error(std::exception_ptr) must return the same type.
  template <typename D, typename L, typename E>
  auto when(D&& onData, L&& onLoading, E&& onError) const {
    if (loading_) {
      if (value_) return onData(*value_);
      return onLoading();
    }
    if (error_) return onError(error_);
    return onData(*value_);
  }

  // Loading again, keeping the value of the previous build (not its error).
  AsyncValue asReloading() const {
    AsyncValue v;
    v.value_ = value_;
    return v;
  }
  // Failed, keeping the last value delivered.
  AsyncValue withError(std::exception_ptr error) const { return AsyncValue::error(std::move(error), value_); }

 private:
  void throwIfFailedWithoutValue() const {
    if (error_ && !value_) std::rethrow_exception(error_);
  }

  bool loading_ = true;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace zel::state
