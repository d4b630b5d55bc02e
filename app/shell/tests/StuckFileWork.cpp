// A program whose file work never returns, run from its application object's making to its end
// the way the application is: a task on the file pool opens a FIFO for reading that nothing
// ever writes to, and so waits for good, as a read on a mount that stopped answering does.
//
//   hw_shell_stuck_file_work FIFO
//
// Writes "w" to its standard output as the task goes into its wait. A byte on its standard
// input quits the event loop in order, as the tray's Quit does; SIGTERM asks the same.
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "app/shell/ApplicationEnd.h"
#include "app/work/WorkerPool.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FIFO\n", argv[0]);
        return 2;
    }
    const std::string fifo = argv[1];
    return hushwarden::runApplication([&argc, argv] { return std::make_unique<QCoreApplication>(argc, argv); },
                                      [&fifo] {
                                          hushwarden::fileWorkPool().post([fifo] {
                                              (void)!::write(STDOUT_FILENO, "w", 1);
                                              const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
                                              if (fd >= 0) ::close(fd);
                                          });
                                          QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
                                          QObject::connect(&input, &QSocketNotifier::activated,
                                                           [] { QCoreApplication::quit(); });
                                          return QCoreApplication::exec();
                                      });
}
