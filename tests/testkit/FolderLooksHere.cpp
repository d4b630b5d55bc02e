// Compiled into every test program that links the testkit, never into a shipped one: there,
// where a test sets no folder worker program, the folder work of the parts under test reads
// in the test's own process (FolderWorkers::looksHere).
namespace hushwarden {

bool folderLooksHereForTests() noexcept { return true; }

}  // namespace hushwarden
