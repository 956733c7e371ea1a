// The sum of the card-command durations of the running PKCS#11 call: while
// [SmartCard] CalculateUsedTime is on, every card command adds its duration;
// each export sets it to 0 at its start and traces it with its own duration
// when [Pkcs11] TraceExecuteTime is on.  One process-wide value: concurrent
// calls mix their times (trace only).
#pragma once

#include <cstdint>

void CardCommandTimeReset();
void CardCommandTimeAdd(uint64_t milliseconds);
uint64_t CardCommandTimeGet();
