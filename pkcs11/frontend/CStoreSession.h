// The handle table of PKCS#11 sessions: CryptoKi owns one (handles 1 to
// 256).  A removed session is deleted when no call holds it any longer; its
// destructor closes it on its token and removes its session objects.
#pragma once

#include "foundation/util/CStore.h"

class Session;

class CStoreSession : public CStore
{
public:
    CStoreSession() = default;
    // Clears with the all flag first, so that every Session is deleted.
    ~CStoreSession() override;

protected:
    // Deletes the Session.
    void OnRemove(void* item) override;
};
