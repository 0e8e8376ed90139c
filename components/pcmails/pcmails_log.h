#pragma once
// The mail log: the readable text of every mail sent or received, and the line that carries
// it to the session log.

#include "session_record.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The mail log text of a payload after the time prefix: the name, a blank and the fields,
// or the unknown-primitive line. mailLogSetup decides DontLogLargeData. Fields the payload
// is too short for read as 0; data lists stop at the end of the payload.
std::string FormatMailLog(const uint8_t *payload, size_t length, uint32_t mailLogSetup);

// Writes one mail log line (time-stamped) for the payload.
void LogMail(SessionRecord &s, const uint8_t *payload, size_t length);
