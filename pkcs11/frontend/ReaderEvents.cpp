/*
 * Passes reader-layer events to the Supervisor, fetched and called under the CryptoKi lock; with
 * no Supervisor, an event is dropped and only traced.
 */
#include "pkcs11/frontend/ReaderEvents.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/tokens/Supervisor.h"

void Pkcs11VerifyReaders()
{
    TraceWrite("Pkcs11 - Verify smart card readers ...");
    {
        // The inner block ends the hold before the closing trace, which therefore runs without
        // this lock.
        CryptoKi& core = CryptoKi::Global();
        CriticalHold hold(core.Lock());
        if (Supervisor* supervisor = core.GetSupervisor())
            supervisor->RequestReaderVerify();
    }
    TraceWrite("Pkcs11 - Verify smart card readers ... done");
}

void Pkcs11SmartCardReset(const char* readerName)
{
    TraceWrite("Pkcs11 - Smart card reset ...");
    {
        CryptoKi& core = CryptoKi::Global();
        CriticalHold hold(core.Lock());
        // The pointer is fetched and used under one hold, never kept past it.
        if (Supervisor* supervisor = core.GetSupervisor())
            supervisor->SmartCardReset(readerName);
    }
    TraceWrite("Pkcs11 - Smart card reset ... done");
}
