#pragma once
// Where this installation keeps its data and which outside services it talks to. Read from
// "zelvano.json" beside the program, or from the file ZELVANO_SETTINGS names; without either,
// the embedded store and identity files live in the user's application-data folder.
//
//   {
//     "storeDir": "...",                          relative paths are taken from the file's folder
//     "google": {"issuer": "...", "clientId": "...", "keySetFile": "..."},
//     "imageHost": {"cloudName": "...", "uploadPreset": "..."},
//     "ipLookup": {"geoUrl": "https://...", "echoUrl": "https://..."},
//     "siteBaseUrl": "https://...",
//     "submissionGraceSeconds": 120               how long past an attempt's deadline (start +
//                                                 duration, or the exam's end if sooner) the
//                                                 store still takes its answers; 0 to 86400,
//     "server": {"url": "wss://...", "caFile": "..."}   a school's zelvano-server
//   }
//
// With a server the app opens no store of its own (the server runs the rules, with its own
// grace period): its database and authentication plug-ins
// relay to the server (ws:// only to this machine), which must prove itself with a certificate
// from caFile (or, without it, from the system's trusted authorities).
//
// Every field is optional; a wrong type, an unknown key or a link that is not https (plain http
// only to this machine) is an error that names the file and the field.
#include <QString>

#include "platform/base/value.h"

namespace zel::plugins {

struct DeploymentSettings {
  QString sourceFile;  // empty: built-in defaults
  QString storeDir;
  QString storeFile;     // the documents, inside storeDir
  QString identityFile;  // the accounts, inside storeDir
  struct Google {
    QString issuer = QStringLiteral("https://accounts.google.com");
    QString clientId;
    QString keySetFile;
  } google;
  struct ImageHost {
    QString cloudName;
    QString uploadPreset;
  } imageHost;
  struct IpLookup {
    QString geoUrl;
    QString echoUrl;
  } ipLookup;
  QString siteBaseUrl;
  int submissionGraceSeconds = 120;
  struct Server {
    QString url;  // empty: the embedded store on this machine
    QString caFile;
  } server;

  static constexpr int kMaxSubmissionGraceSeconds = 86400;
  static constexpr char kFileName[] = "zelvano.json";
  static constexpr char kEnvironmentVariable[] = "ZELVANO_SETTINGS";
  static constexpr qint64 kMaxFileBytes = 1024 * 1024;

  // Throws CloudException("invalid-argument") naming sourceName and the field at fault.
  static DeploymentSettings parse(const QByteArray& json, const QString& baseDir, const QString& sourceName);
  // The settings file this process uses, or empty when there is none. Throws
  // CloudException("invalid-argument") when ZELVANO_SETTINGS is set but unusable.
  static QString locate();
  // locate() and parse(), or the defaults. Throws as those do, and CloudException("unavailable")
  // when the file cannot be read.
  static DeploymentSettings load();
  static DeploymentSettings defaults();

  // What the app may know of the deployment (nothing secret is kept here).
  Value publicOptions() const;
};

}  // namespace zel::plugins
