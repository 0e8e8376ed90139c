#pragma once
// The programming run of a session: download, identification, erase, program, CRC check,
// verify, read-back and reset. The session thread opens the port at 9600 before and closes
// it after.

#include "pcmails.h"

// Runs on the session's open port; returns the session's error code (0 success).
int RunSession(SessionContext &session);
