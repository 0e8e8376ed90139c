#pragma once
// How this platform's command lines carry ZP4's options.

// On POSIX a path holds '/', so each argument is one option and an option file's option
// starts at a '/' that begins a line or follows white space; a port may be a device path.
// On Windows every '/' starts an option, as ZP4 has always read them.
bool OneOptionPerArgument();
