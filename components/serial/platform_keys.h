#pragma once
// Non-blocking key test and key read on the console. While an instance lives, a terminal
// on standard input is in non-canonical mode without echo (restored by the destructor, and
// by SIGINT, SIGTERM, SIGHUP and SIGQUIT before they end the process). One instance at a time.
// Without a terminal (scripts, CI) no key is ever pressed, and callers that would wait for
// one only can ask IsTerminal() first.

class ConsoleKeys
{
  public:
    ConsoleKeys();
    ~ConsoleKeys();
    ConsoleKeys(const ConsoleKeys &) = delete;
    ConsoleKeys &operator=(const ConsoleKeys &) = delete;

    bool IsTerminal() const { return terminal_; }
    // True when a key is waiting; waits at most waitMs for one (0: just test). Without a
    // terminal it waits the whole waitMs and returns false.
    bool KeyHit(int waitMs = 0);
    // Reads one waiting key (its byte value), or -1 when none is waiting.
    int ReadKey();
    // Discards every pending key press.
    void DiscardKeys();
    // Gives the terminal its settings back now (for an exit that skips destructors).
    void RestoreTerminal();

  private:
    bool terminal_ = false;
    bool restore_ = false;
    unsigned char saved_[64]; // the terminal's settings before we changed them
};
