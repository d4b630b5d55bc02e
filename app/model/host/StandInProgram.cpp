// Stands in for the helper and the tool inside the host's test bundle: the host only
// reads their signatures.
int main() { return 0; }
