// The client's own function table of the PKCS#11 module: the version and the
// 68 standard entries copied from the module's CK_FUNCTION_LIST, the 11
// vendor entries the client binds by name, and room for entries to come.
// Entries are numbered from 0 over the 68 standard ones; the vendor entries
// are 68 to 78.  The layout is that of the platform's PKCS#11 structures
// (natural alignment, 8-byte pointers), so the standard part lies exactly as
// in CK_FUNCTION_LIST and is copied over in one block.
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <cstddef>

// Entry counts of the table.
inline constexpr size_t kPkcs11StandardEntries = 68;
inline constexpr size_t kPkcs11VendorEntries = 11;
inline constexpr size_t kPkcs11ReservedEntries = 74;
// Number of the first vendor entry.
inline constexpr size_t kPkcs11FirstVendorEntry = kPkcs11StandardEntries;

// The vendor entries, in table order; the entry after C_SetTraceCallback is
// kept empty.
#define UVN_PKCS11_EXTENDED_VENDOR_ENTRIES(X)                                                                \
    X(C_Reinitialize)                                                                                        \
    X(C_ResetToken)                                                                                          \
    X(C_UnlockPIN)                                                                                           \
    X(C_SetPINEx)                                                                                            \
    X(C_SetTraceFile)                                                                                        \
    X(C_SetTraceCallback)

#define UVN_PKCS11_EXTENDED_VENDOR_ENTRIES_2(X)                                                              \
    X(C_GenerateChallenge)                                                                                   \
    X(C_SetTokenTimeout)                                                                                     \
    X(C_SetVariable)                                                                                         \
    X(C_GetVariable)

struct Pkcs11ExtendedFunctionList
{
    CK_VERSION version;
#define UVN_PKCS11_EXTENDED_MEMBER(name, args) CK_##name name;
    UVN_PKCS11_FUNCTIONS(UVN_PKCS11_EXTENDED_MEMBER)
#undef UVN_PKCS11_EXTENDED_MEMBER
#define UVN_PKCS11_EXTENDED_VENDOR_MEMBER(name) CK_##name name;
    UVN_PKCS11_EXTENDED_VENDOR_ENTRIES(UVN_PKCS11_EXTENDED_VENDOR_MEMBER)
    CK_VOID_PTR vendorReserved;
    UVN_PKCS11_EXTENDED_VENDOR_ENTRIES_2(UVN_PKCS11_EXTENDED_VENDOR_MEMBER)
#undef UVN_PKCS11_EXTENDED_VENDOR_MEMBER
    CK_VOID_PTR reserved[kPkcs11ReservedEntries];
};

// Offset of entry n (0 = C_Initialize).
constexpr size_t Pkcs11ExtendedEntryOffset(size_t n)
{
    return offsetof(CK_FUNCTION_LIST, C_Initialize) + n * sizeof(CK_VOID_PTR);
}

// The standard part lies exactly as the module's list, entry by entry.
#define UVN_PKCS11_EXTENDED_SAME_OFFSET(name, args)                                                          \
    static_assert(offsetof(Pkcs11ExtendedFunctionList, name) == offsetof(CK_FUNCTION_LIST, name),            \
                  "standard entry " #name " of Pkcs11ExtendedFunctionList");
UVN_PKCS11_FUNCTIONS(UVN_PKCS11_EXTENDED_SAME_OFFSET)
#undef UVN_PKCS11_EXTENDED_SAME_OFFSET

static_assert(offsetof(Pkcs11ExtendedFunctionList, version) == 0, "Pkcs11ExtendedFunctionList version");
static_assert(offsetof(Pkcs11ExtendedFunctionList, C_Initialize) == Pkcs11ExtendedEntryOffset(0),
              "Pkcs11ExtendedFunctionList entry 0");
static_assert(offsetof(Pkcs11ExtendedFunctionList, C_Sign) == Pkcs11ExtendedEntryOffset(43),
              "Pkcs11ExtendedFunctionList entry 43");
static_assert(offsetof(Pkcs11ExtendedFunctionList, C_WaitForSlotEvent) == Pkcs11ExtendedEntryOffset(67),
              "Pkcs11ExtendedFunctionList entry 67");
static_assert(offsetof(Pkcs11ExtendedFunctionList, C_Reinitialize) == Pkcs11ExtendedEntryOffset(68) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_ResetToken) == Pkcs11ExtendedEntryOffset(69) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_UnlockPIN) == Pkcs11ExtendedEntryOffset(70) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_SetPINEx) == Pkcs11ExtendedEntryOffset(71) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_SetTraceFile) == Pkcs11ExtendedEntryOffset(72) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_SetTraceCallback) == Pkcs11ExtendedEntryOffset(73) &&
                  offsetof(Pkcs11ExtendedFunctionList, vendorReserved) == Pkcs11ExtendedEntryOffset(74) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_GenerateChallenge) ==
                      Pkcs11ExtendedEntryOffset(75) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_SetTokenTimeout) == Pkcs11ExtendedEntryOffset(76) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_SetVariable) == Pkcs11ExtendedEntryOffset(77) &&
                  offsetof(Pkcs11ExtendedFunctionList, C_GetVariable) == Pkcs11ExtendedEntryOffset(78),
              "Pkcs11ExtendedFunctionList vendor entries");
static_assert(offsetof(Pkcs11ExtendedFunctionList, reserved) == Pkcs11ExtendedEntryOffset(79),
              "Pkcs11ExtendedFunctionList reserved entries");
static_assert(sizeof(Pkcs11ExtendedFunctionList) ==
                  Pkcs11ExtendedEntryOffset(kPkcs11StandardEntries + kPkcs11VendorEntries +
                                            kPkcs11ReservedEntries),
              "Pkcs11ExtendedFunctionList size");
static_assert(sizeof(CK_FUNCTION_LIST) == Pkcs11ExtendedEntryOffset(kPkcs11StandardEntries),
              "the standard part is one CK_FUNCTION_LIST");
