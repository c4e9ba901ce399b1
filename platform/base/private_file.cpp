#include "platform/base/private_file.h"

#include <QFile>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zel {

void makePrivateFile(const QString& file) {
#ifndef Q_OS_WIN
  const QByteArray name = QFile::encodeName(file);
  struct stat st {};
  if (::lstat(name.constData(), &st) == 0) {
    if (S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) ::chmod(name.constData(), 0600);
  } else {
    // A new file: nothing of this process can hold a lock on it yet.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const QByteArray side = name + suffix;
    ::chmod(side.constData(), 0600);  // absent until SQLite makes them: nothing to do then
  }
#else
  Q_UNUSED(file);
#endif
}

}  // namespace zel
