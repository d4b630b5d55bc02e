// hush-warden-folder-worker: the process the application and the tool start to look into and
// write to a person's folders (FolderWorker), so that a share that stops answering holds it and
// never them. It serves requests on descriptor 3 and does nothing else: no toolkit, no store, no
// bus, so that a start costs little and one left waiting in a share keeps little memory.
#include "app/folders/ImportFolderWork.h"
#include "core/ipc/FolderWorker.h"

int main() { return hushwarden::FolderWorker::serve(hushwarden::ImportFolderWork::answer); }
