// The folder worker's main in a program that loads the application's shared libraries (the
// toolkit and what it brings), as the application did when a copy of it served as the worker:
// the "before" of hw_folder_worker_start_bench.
#include "app/folders/ImportFolderWork.h"
#include "core/ipc/FolderWorker.h"

int main() { return hushwarden::FolderWorker::serve(hushwarden::ImportFolderWork::answer); }
