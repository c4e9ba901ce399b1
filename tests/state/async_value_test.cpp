/*
 * Tests AsyncValue<int> in its loading, data and error shapes and their combinations, how when()
 * picks one of its three branches, and what each reading accessor returns or throws in every
 * shape. A cloud error and an app error check the two error-text forms, "[code] message" and
 * "Exception: message".
 */
#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/state/async_value.h"

using zel::AppException;
using zel::CloudException;
using zel::state::AsyncValue;
using zel::state::ProviderError;

namespace {

std::exception_ptr cloudError() {
  return std::make_exception_ptr(CloudException(QStringLiteral("unavailable"), QStringLiteral("Offline.")));
}

// when() takes the error branch whenever an error is present, even if a value was delivered
// earlier; otherwise it takes data if there is a value and loading only when there is neither.
QString view(const AsyncValue<int>& v) {
  return v.when([](const int& x) { return QStringLiteral("data:%1").arg(x); }, [] { return QStringLiteral("loading"); },
                [](std::exception_ptr e) { return QStringLiteral("error:") + zel::errorText(e); });
}

}  // namespace

TEST(AsyncValue, ShapesAndTheirView) {
  struct Case {
    const char* name;
    AsyncValue<int> value;
    bool loading, hasValue, hasError, refreshing;
    QString view;
  };
  // Reloading keeps a value but drops an error, so a failure that reloads looks the same as a
  // fresh value: loading, with no value and no error.
  const Case cases[] = {
      {"fresh", AsyncValue<int>(), true, false, false, false, "loading"},
      {"data", AsyncValue<int>::data(7), false, true, false, false, "data:7"},
      {"reloading keeps the value", AsyncValue<int>::data(7).asReloading(), true, true, false, true, "data:7"},
      {"reloading after a failure drops the error", AsyncValue<int>::error(cloudError()).asReloading(), true, false,
       false, false, "loading"},
      {"failed without value", AsyncValue<int>::error(cloudError()), false, false, true, false,
       "error:[unavailable] Offline."},
      {"failed after a value keeps it, the error shows", AsyncValue<int>::data(3).withError(cloudError()), false, true,
       true, false, "error:[unavailable] Offline."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.isLoading(), c.loading);
    EXPECT_EQ(c.value.hasValue(), c.hasValue);
    EXPECT_EQ(c.value.hasError(), c.hasError);
    EXPECT_EQ(c.value.isRefreshing(), c.refreshing);
    EXPECT_EQ(view(c.value), c.view);
  }
}

TEST(AsyncValue, ReadingAFailureWithoutValueRaisesItsError) {
  const auto failed = AsyncValue<int>::error(std::make_exception_ptr(AppException(QStringLiteral("No access."))));
  // With no value delivered, value() and valueOr() rethrow the stored error instead of returning,
  // while valueOrNull() returns empty without throwing.
  EXPECT_THROW(failed.value(), AppException);
  EXPECT_THROW(failed.valueOr(0), AppException);
  EXPECT_THROW(failed.requireValue(), AppException);
  EXPECT_EQ(failed.errorText(), QStringLiteral("Exception: No access."));
  EXPECT_FALSE(failed.valueOrNull().has_value());

  // With a value delivered before the failure, the value is still there to read...
  const auto stale = AsyncValue<int>::data(4).withError(cloudError());
  EXPECT_EQ(stale.value(), 4);
  EXPECT_EQ(stale.valueOr(0), 4);
  // ...except for requireValue, which insists on fresh data.
  EXPECT_THROW(stale.requireValue(), CloudException);

  const AsyncValue<int> loading;
  // In the loading shape there is no error to rethrow: value() returns nullopt, valueOr() returns
  // its default and requireValue() throws ProviderError.
  EXPECT_EQ(loading.value(), std::nullopt);
  EXPECT_EQ(loading.valueOr(-1), -1);
  EXPECT_THROW(loading.requireValue(), ProviderError);
}
