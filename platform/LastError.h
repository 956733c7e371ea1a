// Thread-local last error, the stand-in for the Windows last-error value
// that components save, set and report.
#pragma once

#include <cstdint>

uint32_t GetLastError();
void SetLastError(uint32_t error);
