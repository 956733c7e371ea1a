// PKCS#11 constants as the p11-kit development package defines them: an
// outside source of the standard numbers that the name tables are checked
// against.  Built in its own translation unit, so that p11-kit's header never
// meets the module's own.
#pragma once

#include <cstddef>

struct OracleConstant
{
    const char* name;
    unsigned long value;
};

struct OracleTable
{
    const OracleConstant* rows;
    size_t count;
};

// False when the header is not installed; the tables are then empty.
bool P11KitAvailable();
// Every result value of PKCS#11 v2.11 (CKR_OK to CKR_MUTEX_NOT_LOCKED).
OracleTable P11KitReturnCodes();
// The attribute types the system names.
OracleTable P11KitAttributes();
// The mechanisms the system names.
OracleTable P11KitMechanisms();
