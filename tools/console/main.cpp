// zelvano-console: see console.h and its usage text.
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/console/console.h"

#ifndef Q_OS_WIN
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Reads one line from standard input; on a terminal it prompts and does not echo.
std::optional<QByteArray> readSecretLine(const QString& prompt) {
#ifndef Q_OS_WIN
  // Only an interactive terminal gets the prompt and the echo change; piped input is read
  // silently, with no prompt written to stderr.
  const bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      // Only ECHO is cleared, so canonical line editing stays on and getline still returns at
      // Enter; TCSAFLUSH also drops any input typed before the change.
      quiet.c_lflag &= ~tcflag_t(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
#endif
  std::string line;
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
#ifndef Q_OS_WIN
  // The terminal settings are put back, and a newline goes to stderr because the user's Enter was
  // not echoed.
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
#endif
  if (!ok) return std::nullopt;
  // Removes at most one trailing carriage return, left by CRLF line endings.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return QByteArray::fromStdString(line);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("zelvano-console"));
  QTextStream out(stdout);
  QTextStream err(stderr);
  zel::console::ConsoleIo io;
  io.out = &out;
  io.err = &err;
  io.readSecretLine = &readSecretLine;
  // The program name is dropped from the arguments, and run's result becomes the exit code.
  const int code = zel::console::run(QCoreApplication::arguments().mid(1), io);
  out.flush();
  err.flush();
  return code;
}
