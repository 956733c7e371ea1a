// The key listing that the profile fuzz targets share: private keys (with a
// PIN, as the token asks after a login) and public keys, at most limit of
// each, every path within its inline room.
#pragma once

#include "pkcs11/profiles/CProfile.h"
#include "tests/fuzz/FuzzTarget.h"

inline void WalkKeys(CProfile& profile, PinRecord* pin, int limit)
{
    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, label;
    for (int i = 0;
         i < limit && profile.LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, pin) == CKR_OK;
         ++i)
        FUZZ_CHECK(path.length <= CARD_PATH_INLINE);
    counter = 0;
    for (int i = 0;
         i < limit && profile.LoadPublicKeys(&type, &path, &id, &label, &flags, &counter) == CKR_OK; ++i)
        FUZZ_CHECK(path.length <= CARD_PATH_INLINE);
}
