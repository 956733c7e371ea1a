#include "pkcs11/frontend/CStoreSession.h"

#include "pkcs11/frontend/Session.h"

CStoreSession::~CStoreSession()
{
    // Every session goes, referenced or not: its destructor closes it on its
    // token and removes its session objects while both still exist.
    Clear(true);
}

void CStoreSession::OnRemove(void* item)
{
    delete static_cast<Session*>(item);
}
