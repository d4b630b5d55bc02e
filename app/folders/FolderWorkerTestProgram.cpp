// The application's folder worker on its own, for the tests of the model, which run no
// application program to start it from.
#include "app/folders/ImportFolderWork.h"
#include "core/ipc/FolderWorker.h"

int main() { return hushwarden::FolderWorker::serve(hushwarden::ImportFolderWork::answer); }
