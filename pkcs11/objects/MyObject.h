// One PKCS#11 object (data object, certificate, public, private or secret
// key) as the module keeps it: an attribute set completed with the defaults
// of its class and the values that follow from other attributes.  Session
// objects live in CryptoKi's object store, token objects in their token's.
// Trace messages begin "Object - ".
#pragma once

#include "pkcs11/objects/CAttributes.h"

#include <cstdint>
#include <memory>
#include <mutex>

// A key that an engine decoded from an object's values (an RSA private key
// ready for its operations), kept with the object so that the next
// operation with it need not decode it again.  The engine's subclass holds
// the values in memory that is wiped when the last operation using the key
// lets go of it.  Used read-only, by several sessions at once.
class DecodedKey
{
public:
    virtual ~DecodedKey() = default;
};

class MyObject : public CAttributes
{
public:
    MyObject() = default;
    // A public data object or certificate is freed without overwriting its
    // values (they may be large); every other object is wiped.
    ~MyObject();

    // A data object or certificate with CKA_PRIVATE false: every value it
    // holds is readable by any application without a login.
    bool HoldsOnlyPublicValues() const;

    // Builds the object from an application's template: defaults of its
    // class and kind, the template's values, the key's history from how it
    // was made (null: imported, no history), the depending values, then the
    // consistency check.  CKR_TEMPLATE_INCOMPLETE without CKA_CLASS (or the
    // certificate or key type), CKR_ATTRIBUTE_TYPE_INVALID for a type the
    // class does not have, CKR_ATTRIBUTE_READ_ONLY for a history attribute
    // in the template, CKR_ATTRIBUTE_VALUE_INVALID for a refused value, a
    // class without a table or an object that is not valid.  The session
    // builds every new object through it, before any token sees it.
    CK_RV Validate(const CAttributes& pattern, const KeyHistory* history = nullptr);
    // The same; with PatternUse::Consumed the object may take the values
    // of the pattern over instead of copying them (CAttributes::TakeValues),
    // leaving the pattern empty.
    CK_RV Validate(CAttributes& pattern, const KeyHistory* history, PatternUse use);
    // Rebuilds the object from count soft-token attribute records (type,
    // flags, length big-endian, value) held in length bytes; stops at the
    // first refused record, and at a record that would reach past length.
    // The result is that of AddDependingValues.
    CK_RV SetAttributes(CK_ULONG count, const uint8_t* records, size_t length);
    // Resets the set to the defaults of the class and kind, in the order
    // and with the read-only and withheld flags of the attribute table;
    // CKR_ATTRIBUTE_VALUE_INVALID for a kind the module does not build.
    CK_RV AddDefaults(CK_OBJECT_CLASS objectClass, CK_ULONG kind);
    // Fills the values that follow from others (sensitivity history, value
    // length, modulus bits, the certificate's names, serial number, label and
    // vendor flags, the EC public point).  0.
    CK_RV AddDependingValues();

    // The text template that names certificate objects ([Pkcs11]
    // FriendlyName); the module sets it when it reads its settings, and
    // "" or "none" leaves the fallback label.  Safe to call from any thread.
    static void SetFriendlyNameFormat(const char* format);

    // The slot of the session that made a session object; 0 for token
    // objects (not an attribute: it is neither stored nor shown).
    CK_SLOT_ID OwnerSlot() const { return m_ownerSlot; }
    void SetOwnerSlot(CK_SLOT_ID slot) { m_ownerSlot = slot; }
    // The handle of the session that made a session object (0 for token
    // objects): a handle left in a session's own-objects list after the
    // object went (logout, removal with its private key) may name another
    // session's object later, so ownership is decided by the object itself.
    CK_SESSION_HANDLE OwnerSession() const { return m_ownerSession; }
    void SetOwnerSession(CK_SESSION_HANDLE session) { m_ownerSession = session; }

    // ---- The decoded key (any thread) -----------------------------------

    // The key kept with the object, or null; *generation (may be null)
    // receives the count of the object's changes, for KeepDecodedKey.
    std::shared_ptr<const DecodedKey> DecodedKeyOf(uint64_t* generation) const;
    // Keeps a key decoded from the values read after DecodedKeyOf gave
    // generation; refused (false) when the object changed since.
    bool KeepDecodedKey(std::shared_ptr<const DecodedKey> key, uint64_t generation);
    // Lets go of the kept key and counts a change, so that a key decoded
    // from the values before is not kept either.  Called when the object
    // changes, goes, or its user logs out.
    void ForgetDecodedKey();

private:
    // Validate; consumed is the pattern itself when its values may be taken over.
    CK_RV Build(const CAttributes& pattern, const KeyHistory* history, CAttributes* consumed);

    CK_SLOT_ID m_ownerSlot = 0;
    CK_SESSION_HANDLE m_ownerSession = 0;
    mutable std::mutex m_decodedLock;
    std::shared_ptr<const DecodedKey> m_decoded;
    uint64_t m_changes = 0;
};

// True when a template may become an object of the class: private RSA keys
// must complete and check ("Session - Failed to verify key attributes").
bool ObjectCheckTemplate(CK_OBJECT_CLASS objectClass, CAttributes& pattern);
