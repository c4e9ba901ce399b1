// The shared input rules and the login screen's translation of failures into sentences.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/screens/auth/auth_rules.h"
#include "app/screens/auth/login_screen.h"
#include "app/screens/auth/register_screen.h"
#include "platform/base/errors.h"

using namespace zel;
using namespace zel::app;
using Source = LoginScreen::ErrorSource;

namespace {

// One sentence for three different authentication codes, so the message does not say whether the
// email or the password was wrong.
const char kWrong[] = "Incorrect email or password. Please check both and try again.";
// Expected for network codes from both tables and for plain errors whose text names a network
// problem.
const char kNetwork[] = "Network error — could not reach Firebase. Check your internet connection and try again.";
// Two codes, one from each table, lead to this sentence.
const char kAppCheck[] =
    "This device could not be verified by Firebase App Check. Reinstall the app or try again in a moment.";

TEST(SignInRules, EmailPasswordAndNameRules) {
  struct Case {
    std::optional<QString> value;
    bool emailOk;
    bool passwordOk;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {QStringLiteral(""), false, false},
      {QStringLiteral("  asha@school.in  "), true, true},
      {QStringLiteral("asha@school"), false, true},
      {QStringLiteral("a sha@school.in"), false, true},
      {QStringLiteral("asha@@school.in"), false, true},
      {QStringLiteral("abcde"), false, false},
      {QStringLiteral("abcde "), false, true},  // counted as typed, not trimmed
      {QStringLiteral("     x"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or(QStringLiteral("<none>")).toStdString());
    // The expected result is rebuilt from the case's flag, so a wrong error text fails as well as
    // a wrong verdict.
    EXPECT_EQ(emailRule(c.value), c.emailOk ? std::nullopt : std::optional<QString>(QStringLiteral("Enter a valid email")));
    EXPECT_EQ(passwordRule(c.value), c.passwordOk ? std::nullopt : std::optional<QString>(QStringLiteral("Min 6 characters")));
  }
  // nameRule trims before counting: " A " is 3 characters as typed but 1 after trimming, so it is
  // rejected like "A", while "Al" with 2 passes.
  EXPECT_EQ(RegisterScreen::nameRule(QStringLiteral("A")), QStringLiteral("Required"));
  EXPECT_EQ(RegisterScreen::nameRule(QStringLiteral("    ")), QStringLiteral("Required"));
  EXPECT_EQ(RegisterScreen::nameRule(QStringLiteral(" A ")), QStringLiteral("Required"));
  EXPECT_EQ(RegisterScreen::nameRule(QStringLiteral("Al")), std::nullopt);
}

// The source chooses the tables: authClient looks only in the authentication table, otherClient
// only in the other clients' table, and either tries the authentication table first and then the
// other one. A code found in none of the chosen tables gives nullopt, for example "unavailable"
// for authClient, while for either it falls through to the network sentence.
TEST(LoginMessages, CodesAreTranslatedByTheTableOfTheirClient) {
  struct Case {
    QString code;
    Source source;
    std::optional<QString> sentence;
  };
  // fromUtf8 keeps the dash and other non-ASCII characters in the expected sentences intact.
  const auto t = [](const char* text) { return std::optional<QString>(QString::fromUtf8(text)); };
  const Case cases[] = {
      {"invalid-credential", Source::authClient, t(kWrong)},
      {"wrong-password", Source::authClient, t(kWrong)},
      {"user-not-found", Source::authClient, t(kWrong)},
      {"invalid-email", Source::authClient, t("That email address looks malformed. Please check it and try again.")},
      {"user-disabled", Source::authClient, t("This account has been disabled. Please contact support.")},
      {"too-many-requests", Source::authClient, t("Too many attempts — wait a minute and try again.")},
      {"network-request-failed", Source::authClient, t(kNetwork)},
      {"operation-not-allowed", Source::authClient,
       t("Email and password sign-in is turned off for this app. Please contact support.")},
      {"appCheckTokenFetchFailed", Source::authClient, t(kAppCheck)},
      {"app-check-blocked", Source::authClient,
       t("Sign-in is blocked on this device by Firebase App Check. Please reinstall the app or contact support.")},
      // Only in the other clients' table: an authentication "unavailable" gets no sentence.
      {"unavailable", Source::authClient, std::nullopt},
      {"unavailable", Source::otherClient, t(kNetwork)},
      {"deadline-exceeded", Source::otherClient, t(kNetwork)},
      {"connection-failed", Source::otherClient, t(kNetwork)},
      {"app-check-token-failed", Source::otherClient, t(kAppCheck)},
      // Not consulted across tables.
      {"invalid-credential", Source::otherClient, std::nullopt},
      {"permission-denied", Source::otherClient, std::nullopt},
      // A flow that reaches both clients uses the authentication table first.
      {"wrong-password", Source::either, t(kWrong)},
      {"unavailable", Source::either, t(kNetwork)},
      {"email-already-in-use", Source::either, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.toStdString());
    // The exception's message is a throwaway "m", so only the code and the source decide the
    // sentence.
    EXPECT_EQ(LoginScreen::_friendly(std::make_exception_ptr(CloudException(c.code, QStringLiteral("m"))), c.source),
              c.sentence);
  }
}

TEST(LoginMessages, OtherErrorsAreSearchedForNetworkPhrasesAndLongTextsAreCut) {
  // A std::runtime_error carries no code, so only its text can be searched.
  const auto plain = [](const QString& text) { return std::make_exception_ptr(std::runtime_error(text.toStdString())); };
  // Both of these texts, with their mixed letter case, are recognised as network failures and get
  // the network sentence whatever prefix is passed.
  EXPECT_EQ(LoginScreen::_messageFor(plain(QStringLiteral("SocketException: CONNECTION REFUSED (os error 111)")),
                                     QStringLiteral("Sign-in failed."), Source::authClient),
            QString::fromUtf8(kNetwork));
  EXPECT_EQ(LoginScreen::_messageFor(plain(QStringLiteral("request TimeOut")), QStringLiteral("P"), Source::either),
            QString::fromUtf8(kNetwork));
  // A refusal is shown with its "Exception: " text form after the prefix.
  EXPECT_EQ(LoginScreen::_messageFor(std::make_exception_ptr(AppException(QStringLiteral("No tokens."))),
                                     QStringLiteral("Could not use pasted tokens."), Source::either),
            QStringLiteral("Could not use pasted tokens. Exception: No tokens."));
  // Here the authentication table has no sentence for "unavailable", so the result falls back to
  // the prefix, a space and the "[code] message" text form.
  EXPECT_EQ(LoginScreen::_messageFor(std::make_exception_ptr(CloudException(QStringLiteral("unavailable"),
                                                                            QStringLiteral("down"))),
                                     QStringLiteral("Sign-in failed."), Source::authClient),
            QStringLiteral("Sign-in failed. [unavailable] down"));

  // 240 characters is the limit: 240 are kept whole, 241 are cut back to 240 and get an ellipsis,
  // both after "P ".
  const QString exact(240, QLatin1Char('x'));
  const QString longer(241, QLatin1Char('y'));
  EXPECT_EQ(LoginScreen::_messageFor(plain(exact), QStringLiteral("P"), Source::either), QStringLiteral("P ") + exact);
  EXPECT_EQ(LoginScreen::_messageFor(plain(longer), QStringLiteral("P"), Source::either),
            QStringLiteral("P ") + QString(240, QLatin1Char('y')) + QStringLiteral("…"));
}

}  // namespace
