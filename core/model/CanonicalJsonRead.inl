// filled in with the strict reader
