#pragma once
// Sends the server's mails (password resets) through a school's SMTP relay with libcurl.
//
// The relay is described by a small JSON file given to the server with --mail:
//   {"host": "smtp.school.example", "port": 587, "startTls": true,
//    "user": "exams@school.example", "passwordFile": "/etc/zelvano/smtp-password",
//    "from": "exams@school.example"}
// host and from are required; port defaults to 587 and startTls to true (with it, the relay's
// certificate is checked against the system's authorities and a relay that cannot start TLS is
// not used). The password lives in a file of its own, readable by the server alone, so that it
// never shows on a command line or in the settings; relative paths are taken from the JSON
// file's folder.
//
// send() blocks (up to 30 s) and is safe from any thread; it throws CloudException("unavailable")
// when the relay refuses or cannot be reached, with libcurl's reason (never the password).
#include <QByteArray>
#include <QString>
#include <optional>

namespace zel::server {

class SmtpMailer {
 public:
  struct Settings {
    QString host;
    int port = 587;
    bool startTls = true;
    QString user;
    QString password;
    QString from;
  };

  // Throws CloudException("invalid-argument") naming the file and the field at fault.
  static Settings load(const QString& file);

  explicit SmtpMailer(Settings settings);
  void send(const QString& to, const QByteArray& mail) const;

 private:
  Settings settings_;
};

}  // namespace zel::server
