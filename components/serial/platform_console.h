#pragma once
// Standard output for machine-readable data: the console text then goes to standard error,
// so the data stream stays clean.

#include <cstdio>

// Duplicates standard output into a stream of its own for data and points standard output
// at standard error: everything printed to stdout from now on lands on stderr. Returns the
// data stream, or nullptr when the descriptors could not be set up (nothing changed).
std::FILE *SplitStdoutForData();

// Discards standard output while it lives (for a dry run of the argument stage), and gives
// it back in the destructor.
class StdoutDiscarded
{
  public:
    StdoutDiscarded();
    ~StdoutDiscarded();
    StdoutDiscarded(const StdoutDiscarded &) = delete;
    StdoutDiscarded &operator=(const StdoutDiscarded &) = delete;

  private:
    int saved_ = -1;
};

// True when the stream is a terminal (a status display may then rewrite its lines).
bool StreamIsTerminal(std::FILE *stream);

// True when both streams write to one file, pipe or terminal (a shell's "2>&1", or both on
// one terminal): a line meant for both is then written once.
bool StreamsShareOneFile(std::FILE *a, std::FILE *b);
