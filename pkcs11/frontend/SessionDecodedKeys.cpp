// The decoded keys that engines keep with key objects, reached through the
// session with the rules of the objects' values: a session object only
// when this session may see it, a token object in its token's store.
#include "pkcs11/frontend/Session.h"

#include "foundation/util/CriticalHold.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/CToken.h"

#include <utility>

MyObject* Session::AcquireKeyObject(CK_OBJECT_HANDLE object, bool visible, CStoreObject** store)
{
    CriticalHold hold(m_lock);
    const bool tokenObject = object >= kTokenObjectBase;
    if (tokenObject)
    {
        CToken* token = PresentToken();
        *store = token ? &token->ObjectStore() : nullptr;
    }
    else
        *store = m_objects;
    MyObject* found = *store ? (*store)->Get(object) : nullptr;
    if (found && visible && !tokenObject && !MayUse(*found))
    {
        (*store)->Release(object);
        found = nullptr;
    }
    return found;
}

std::shared_ptr<const DecodedKey> Session::DecodedKeyOf(CK_OBJECT_HANDLE object, uint64_t* generation)
{
    CStoreObject* store = nullptr;
    MyObject* found = AcquireKeyObject(object, true, &store);
    if (!found)
        return nullptr;
    std::shared_ptr<const DecodedKey> key = found->DecodedKeyOf(generation);
    store->Release(object);
    return key;
}

void Session::KeepDecodedKey(CK_OBJECT_HANDLE object, std::shared_ptr<const DecodedKey> key,
                             uint64_t generation)
{
    CStoreObject* store = nullptr;
    MyObject* found = AcquireKeyObject(object, true, &store);
    if (!found)
        return;
    found->KeepDecodedKey(std::move(key), generation);
    store->Release(object);
}

void Session::ForgetDecodedKey(CK_OBJECT_HANDLE object)
{
    CStoreObject* store = nullptr;
    MyObject* found = AcquireKeyObject(object, false, &store);
    if (!found)
        return;
    found->ForgetDecodedKey();
    store->Release(object);
}

// Without the session's lock: the logout after a signature runs outside it.
void Session::ForgetDecodedKeys()
{
    CToken* token = m_slot ? PresentToken() : nullptr;
    if (token)
        token->ObjectStore().ForgetDecodedKeys();
    if (m_objects)
        m_objects->ForgetDecodedKeys(m_info.slotID);
}
