// The decoded key kept with an object (MyObject.h).  A key let go of here
// is released outside the lock: its wiping may take a moment.
#include "pkcs11/objects/MyObject.h"

#include <utility>

std::shared_ptr<const DecodedKey> MyObject::DecodedKeyOf(uint64_t* generation) const
{
    std::lock_guard<std::mutex> hold(m_decodedLock);
    if (generation)
        *generation = m_changes;
    return m_decoded;
}

bool MyObject::KeepDecodedKey(std::shared_ptr<const DecodedKey> key, uint64_t generation)
{
    std::shared_ptr<const DecodedKey> previous;
    std::lock_guard<std::mutex> hold(m_decodedLock);
    if (generation != m_changes)
        return false;
    previous = std::exchange(m_decoded, std::move(key));
    return true;
}

void MyObject::ForgetDecodedKey()
{
    std::shared_ptr<const DecodedKey> previous;
    std::lock_guard<std::mutex> hold(m_decodedLock);
    ++m_changes;
    previous = std::move(m_decoded);
}
