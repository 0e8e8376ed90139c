#pragma once
// Writing a file whole or not at all: the bytes go to a new file beside the target, which is
// flushed to the disk and then put in the target's place in one step. A failure or a kill
// before that leaves the target as it was.

#include <cstdio>
#include <string>

// Creates a file beside path that did not exist before (never one a link points to), open for
// binary writing; newPath gets its name. nullptr when it cannot be created.
std::FILE *CreateFileBeside(const std::string &path, std::string &newPath);

// Flushes the file to the disk and closes it; false when a write, the flush or the close
// failed.
bool CloseFileDurably(std::FILE *file);

// Puts the file from in the place of to (replacing it) in one step; false when that failed.
bool ReplaceFileAtomically(const std::string &from, const std::string &to);
