// The descriptor of an application's reader table (C_AddExternalSlot kind
// 2) for the tests: the user value and the six functions, checked against
// the reader's function types where the descriptor holds them untyped.
#pragma once

#include "pkcs11/readers/CReaderExtern.h"
#include "pkcs11/types/Pkcs11.h"

struct ExternTableFunctions
{
    ExternInitializeFunction initialize;
    ExternRemoveFunction remove;
    ExternPresenceFunction presence;
    ExternOpenFunction open;
    ExternCloseFunction close;
    ExternSendFunction send;
};

inline ExternalSlotDescriptor ExternTableDescriptor(const void* user, const ExternTableFunctions& functions)
{
    ExternalSlotDescriptor descriptor{};
    descriptor.kind = 2;
    descriptor.userValue = reinterpret_cast<CK_ULONG>(user);
    descriptor.initialize = reinterpret_cast<CK_VOID_PTR>(functions.initialize);
    descriptor.terminate = reinterpret_cast<CK_VOID_PTR>(functions.remove);
    descriptor.cardPresence = reinterpret_cast<CK_VOID_PTR>(functions.presence);
    descriptor.open = reinterpret_cast<CK_VOID_PTR>(functions.open);
    descriptor.close = reinterpret_cast<CK_VOID_PTR>(functions.close);
    descriptor.send = reinterpret_cast<CK_VOID_PTR>(functions.send);
    return descriptor;
}
