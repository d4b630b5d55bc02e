// One Qt application object for the whole program: the editor's off-thread work reports
// back through the event loop.
#include <gtest/gtest.h>

#include <QThreadPool>

#include "app/editor/AddSecretPresenter.h"

#ifdef HUSHWARDEN_EDITOR_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication application(argc, argv);
    const int result = RUN_ALL_TESTS();
    // The workers end before the program does, so their per-thread library state is freed.
    hushwarden::editorFileWorkPool()->waitForDone();
    return result;
}
