#pragma once
// Google sign-in on the desktop through the user's own browser.
//
// A small HTTP listener on 127.0.0.1 (a free port) waits while the deployment's bridge page,
// opened in the default browser with the port and a fresh random state, signs the user in with
// Google and posts the tokens back:
//
//   POST http://127.0.0.1:<port>/<any path>       Content-Type: application/json (UTF-8)
//   {"state": "<state from the query>", "idToken": "...", "accessToken": "..."}
//
// The browser's CORS / private-network preflight (OPTIONS) is answered for the hosted pages'
// origin. Only a request carrying the state of this sign-in can end the wait: anything else
// (another state, no state, a body that is no JSON object) gets an error page and the listener
// keeps waiting, so no other program on the machine can cancel or hijack the sign-in.
//
// When the browser cannot reach the listener, the bridge page shows the same JSON as a block
// to copy; the app accepts a pasted block only with the state of a sign-in it started
// (claimPastedState).
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <exception>
#include <map>
#include <optional>

namespace zel::app {

enum class GoogleDesktopFailure { none, noBrowser, invalidPayload, timeout };

// "GoogleDesktopFailure." + the member name.
QString toString(GoogleDesktopFailure failure);

struct GoogleDesktopTokens {
  std::optional<QString> accessToken;
  std::optional<QString> idToken;
};

class GoogleDesktopResult {
 public:
  explicit GoogleDesktopResult(GoogleDesktopFailure failure) : failure_(failure) {}
  explicit GoogleDesktopResult(GoogleDesktopTokens tokens)
      : tokens_(std::move(tokens)), failure_(GoogleDesktopFailure::none) {}

  // Present only on success; at least one token is then a non-empty text.
  const std::optional<GoogleDesktopTokens>& tokens() const { return tokens_; }
  GoogleDesktopFailure failure() const { return failure_; }

 private:
  std::optional<GoogleDesktopTokens> tokens_;
  GoogleDesktopFailure failure_;
};

// The user left the browser sign-in without usable tokens; screens catch it and stay silent.
class GoogleSignInCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "GoogleSignInCancelled"; }
  static const GoogleSignInCancelled& instance();
};

// One parsed HTTP request of the listener.
struct LoopbackRequest {
  QByteArray method;
  QByteArray target;
  std::map<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
};

// What the listener answers, and what the answer means for the wait.
struct LoopbackAnswer {
  int status = 200;
  std::map<QByteArray, QByteArray> headers;
  QByteArray body;
  // Set when this request ends the wait.
  std::optional<GoogleDesktopResult> outcome;
};

class GoogleDesktopSignIn {
 public:
  GoogleDesktopSignIn() = delete;

  // Runs one browser sign-in; never fails: every problem is a failure kind.
  //   listener not bound, bridge page not opened, unexpected failure -> noBrowser
  //   the sign-in's own request without a usable token              -> invalidPayload
  //   nothing usable within the wait limit (300 s)                  -> timeout
  static QCoro::Task<GoogleDesktopResult> getTokensViaBrowser();

  // True once for a state of a browser sign-in this process started, while it is waiting or
  // within kPasteWindow after its wait ended without tokens; the state is used up by the claim.
  static bool claimPastedState(const QString& state);

  // The bridge page's address for a port and state.
  static QString bridgeUrl(const QString& origin, quint16 port, const QString& state);

  // How long a sign-in waits for the browser. Tests shorten it.
  static void setWaitLimit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds waitLimit();

  static constexpr std::chrono::milliseconds kDefaultWaitLimit{300000};
  static constexpr std::chrono::milliseconds kPasteWindow{600000};
  // Bounds on what the listener reads; the bridge page's request is a few kilobytes.
  static constexpr int kMaxHeaderBytes = 16 * 1024;
  static constexpr int kMaxRequestBytes = 64 * 1024;
  static constexpr int kMaxHeaders = 64;
  static constexpr int kMaxConnections = 16;
  static constexpr int kConnectionIdleMs = 10000;

  // Answers one request for the sign-in with this state; origin is the hosted pages' origin.
  static LoopbackAnswer _handleRequest(const LoopbackRequest& request, const QString& expectedState,
                                       const QString& origin);
  static QByteArray _replyPage(bool success);
  static QString _randomState();
  static QCoro::Task<> _forceBrowserToFront();
};

}  // namespace zel::app
