#pragma once

// For test programs that stand in for a file system giving less than a
// local disk: OpenatHook.cpp takes the place of the C library's openat in
// the program, and asks this function, which the program defines, about
// every call first.

// The errno to fail the openat of path (with those flags) with, or 0 to let
// the kernel answer.
int OpenatRefusal(const char *path, int flags);
