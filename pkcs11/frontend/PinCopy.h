// The copy of an application's PIN or PUK into a wiping buffer, shared by
// the exports that take secrets (login, PIN set-up and change, unlocking).
#pragma once

#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "pkcs11/types/Pkcs11.h"

// Copies length bytes of pin into buffer; a copy that fails is traced with
// the caller's text and reported as CKR_HOST_MEMORY.
inline CK_RV Pkcs11CopyPin(CBuffer& buffer, const CK_UTF8CHAR* pin, CK_ULONG length, const char* failure)
{
    if (buffer.Assign(pin, length) == CKR_OK)
        return CKR_OK;
    TraceWrite(failure);
    return CKR_HOST_MEMORY;
}
