// The control entry points of the fake PC/SC library (fakepcsc*.so): a small
// shared library that exports pcsc-lite's names, chosen through
// [SmartCardReader PCSC] Library, whose readers, cards, service state and
// answers the test sets.  It shows what a virtual reader behind pcscd
// cannot: a service that stops and starts, sharing violations, card reset
// and removal, reader attributes, PIN-pad features, many readers, missing
// entry points (fakepcsc_optional.so lacks SCardGetAttrib, SCardControl and
// SCardCancel; fakepcsc_required.so lacks SCardTransmit).
//
// A test opens the same file with dlopen and looks these names up; the
// library keeps its state while any handle is open.
#pragma once

#include <winscard.h>

#include <cstddef>
#include <cstdint>

extern "C"
{
    // Carries out SCardTransmit for a reader: (user data, reader name,
    // command, length, response, in/out length); a PC/SC result.
    typedef LONG (*FakePcscTransmitFunction)(void* user, const char* reader, const uint8_t* command,
                                             size_t length, uint8_t* response, size_t* responseLength);

    // Back to no reader, service running, nothing scripted, counts 0.
    typedef void (*FakePcscResetFunction)();
    // Service running (1) or stopped (0); stopping ends every status wait
    // with SCARD_E_NO_SERVICE.
    typedef void (*FakePcscSetServiceFunction)(int running);
    // Readers and cards; every change ends the status waits that watch it.
    typedef void (*FakePcscAddReaderFunction)(const char* name);
    typedef void (*FakePcscRemoveReaderFunction)(const char* name);
    typedef void (*FakePcscInsertCardFunction)(const char* reader, const uint8_t* atr, size_t length);
    typedef void (*FakePcscRemoveCardFunction)(const char* reader);
    // The reader's status reports only SCARD_STATE_UNAVAILABLE (1) or its
    // card state again (0).
    typedef void (*FakePcscSetUnavailableFunction)(const char* reader, int unavailable);
    // The next call of the named entry point (pcsc-lite name) answers rv
    // without doing anything; results queue in order.
    typedef void (*FakePcscPushResultFunction)(const char* function, LONG rv);
    // SCardGetAttrib answers of a reader, SCardControl answers by code.
    typedef void (*FakePcscSetAttributeFunction)(const char* reader, DWORD id, const uint8_t* data,
                                                 size_t length);
    typedef void (*FakePcscSetControlFunction)(DWORD code, const uint8_t* data, size_t length);
    // One SCardControl answer of a code, taken before the fixed one; answers
    // queue in order (the key presses of a PIN pad, one call each).
    typedef void (*FakePcscPushControlFunction)(DWORD code, const uint8_t* data, size_t length);
    // The input of the last SCardControl of a code (copied up to *length
    // bytes; *length becomes its size); returns the calls of the code.
    typedef unsigned (*FakePcscControlInputFunction)(DWORD code, uint8_t* buffer, size_t* length);
    typedef void (*FakePcscSetTransmitFunction)(FakePcscTransmitFunction function, void* user);
    // Calls of the named entry point so far.
    typedef unsigned (*FakePcscCallsFunction)(const char* function);
    // The time-out of the last SCardGetStatusChange; status waits now in
    // progress; contexts now established.
    typedef DWORD (*FakePcscLastTimeoutFunction)();
    typedef unsigned (*FakePcscWaitersFunction)();
    typedef unsigned (*FakePcscContextsFunction)();
}
