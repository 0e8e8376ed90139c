#pragma once
// A request to end the running sessions early: a signal (SIGINT, SIGTERM) or a key press on
// the console. It is process-wide, as a signal is. The serial link fails every operation
// once it is set, so a session unwinds within its current step, closes its port, writes its
// last log lines and ends with 1006.

#include <string>

// Asks every session to stop; reason is the line the sessions report ("Terminated by user
// (SIGINT)"). Later requests keep the first reason.
void RequestSessionStop(const std::string &reason);

bool SessionStopRequested();

// The reason given with the first request; empty when none came.
std::string SessionStopReason();
