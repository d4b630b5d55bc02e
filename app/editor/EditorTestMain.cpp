// One Qt application object for the whole program: the editor's off-thread work reports
// back through the event loop.
#include <gtest/gtest.h>

#include <QThreadPool>

#include "app/editor/AddSecretPresenter.h"

#ifdef HUSHWARDEN_EDITOR_WIDGETS
#include <QApplication>

#include "app/components/KitStyle.h"
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

// QThread::wait() returns when a pool thread has finished its Qt work, before the thread
// itself has exited and run its thread-local destructors; libcrypto frees its per-thread
// state in one of those. A program that ends right after the pool may therefore leave
// that block behind, at random: it is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication application(argc, argv);
#ifdef HUSHWARDEN_EDITOR_WIDGETS
    // The application's style and palette, as the program installs them at start.
    hushwarden::kit::applyKitAppearance({});
#endif
    const int result = RUN_ALL_TESTS();
    // The workers end before the program does, so their per-thread library state is freed.
    hushwarden::editorFileWorkPool()->waitForDone();
    return result;
}
