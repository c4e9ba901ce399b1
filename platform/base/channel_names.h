#pragma once
// Names of the channels between the app library and the host's plug-ins. Both sides include
// this one list so that they never drift apart.

namespace zel::channels {

// Cloud plug-ins (method channels; listeners on the matching event channels).
inline constexpr char kDatabase[] = "zelvano/database";
inline constexpr char kDatabaseEvents[] = "zelvano/database/events";
inline constexpr char kAuth[] = "zelvano/auth";
inline constexpr char kAuthEvents[] = "zelvano/auth/events";
inline constexpr char kCore[] = "zelvano/core";
inline constexpr char kAppCheck[] = "zelvano/app_check";
// The link to a school's server (remote deployments only; nothing serves them on one machine):
// its state as a stream of events, and "reconnect" to try a new link now.
inline constexpr char kLink[] = "zelvano/link";
inline constexpr char kLinkEvents[] = "zelvano/link/events";
// Question images kept by a school's server (carried by the relay; see server/image_host.h).
inline constexpr char kImages[] = "zelvano/images";
// Analytics and crash reports have no native side in the host: calls on these channels fail
// with "channel-error", which the app ignores.
inline constexpr char kAnalytics[] = "zelvano/analytics";
inline constexpr char kCrashlytics[] = "zelvano/crashlytics";

// Outside plug-ins.
inline constexpr char kFileDialog[] = "zelvano/file_dialog";
inline constexpr char kShare[] = "zelvano/share";
inline constexpr char kUrlLauncher[] = "zelvano/url_launcher";

}  // namespace zel::channels
