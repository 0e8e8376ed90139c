#pragma once
// Output files. Writing a file whole or not at all: the bytes go to a new file beside the
// target, which is flushed to the disk and then put in the target's place in one step. A
// failure or a kill before that leaves the target as it was. Logs and JSON lines are opened
// without following a planted link. And whether two names are one file.

#include <cstdio>
#include <string>

// Where a file that is to be written whole goes.
struct OutputTarget {
    // A FIFO, a device or standard output: written straight through, as it comes.
    bool Stream = false;
    // Otherwise the regular file (or the name of a new one) to replace safely: the file a
    // symbolic link points to, not the link.
    std::string ReplacePath;
    // Why path cannot be written at all (a link that points nowhere); empty: it can.
    std::string Refused;
};
OutputTarget ResolveOutputTarget(const std::string &path);

// Opens a Stream target for binary writing, straight through (standard output as it is,
// without truncating what it already holds); nullptr when it cannot be opened.
std::FILE *OpenOutputStream(const std::string &path);

// Creates a file beside path that did not exist before (never one a link points to), open for
// binary writing; newPath gets its name. nullptr when it cannot be created.
std::FILE *CreateFileBeside(const std::string &path, std::string &newPath);

// Flushes the file to the disk and closes it; false when a write, the flush or the close
// failed.
bool CloseFileDurably(std::FILE *file);

// Puts the file from in the place of to (replacing it) in one step; false when that failed.
bool ReplaceFileAtomically(const std::string &from, const std::string &to);

// Opens path for writing as a regular file, emptied, created with the usual permissions when
// it is new. A final symbolic link is never followed and a FIFO or device is never opened
// (ZP4 runs as root on a line, in folders others may write to): nullptr with refused true and
// the reason ("a symbolic link"). Any other failure: nullptr, refused false, the system's text.
std::FILE *OpenOutputFile(const std::string &path, std::string &reason, bool &refused);

// True when both names exist and are the same file (device and inode, links followed).
bool SameFile(const std::string &a, const std::string &b);

// True when something of that name exists (a dangling link too).
bool PathTaken(const std::string &path);
