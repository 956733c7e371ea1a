// The object operations and searches of a session: token objects through
// the slot's token, session objects in CryptoKi's object store.
//
// Session objects are shared by the sessions of one slot: each sees those
// of its own slot, and private ones only while the user is logged in there.
// Only the session that made an object may destroy it.  Session objects are
// used under a store reference, so that another session cannot free an
// object while it is read.
#include "pkcs11/frontend/Session.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/Thread.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/MechanismTable.h"
#include "pkcs11/frontend/Pkcs12Import.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/AttributeTable.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/CToken.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

// A running search: the objects that matched when it started, handed out
// in slices from where the last call ended.
struct Session::Search
{
    // Thread of the search; 0 unless searches are kept per thread.
    uint32_t thread = 0;
    CAttributes* pattern = nullptr;
    // The matching token objects and session objects, in the order the
    // stores list them.  The token's are taken again at the next call when
    // the token could not be searched at the start.
    std::vector<CK_OBJECT_HANDLE> tokenMatches;
    std::vector<CK_OBJECT_HANDLE> sessionMatches;
    bool tokenListed = false;
    // The session-object store's change count before it was searched:
    // while it stays the same, every listed handle is still what was found.
    uint64_t sessionChanges = 0;
    // Positions in the two lists: what was handed out or passed over.
    size_t tokenProgress = 0;
    size_t sessionProgress = 0;
};

namespace
{

constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};

// CKA_KEY_GEN_MECHANISM, which every key has: the mechanism that made a key
// generated here (the one generating mechanism of its key type), else
// CK_UNAVAILABLE_INFORMATION.  The attribute is not stored with the key;
// CKR_ATTRIBUTE_TYPE_INVALID for an object that is no key.
CK_RV AnswerKeyGenMechanism(Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE& entry, bool all)
{
    CAttributes key;
    if (key.Reset(3) != CKR_OK || key.SetValue(CKA_CLASS, nullptr, 0) != CKR_OK ||
        key.SetValue(CKA_KEY_TYPE, nullptr, 0) != CKR_OK || key.SetValue(CKA_LOCAL, nullptr, 0) != CKR_OK)
        return CKR_HOST_MEMORY;
    session.GetObjectAttributes(object, key, all);
    CK_ULONG objectClass = 0;
    CK_ULONG keyType = 0;
    if (!key.GetUlong(CKA_CLASS, &objectClass) ||
        (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY && objectClass != CKO_SECRET_KEY))
    {
        entry.ulValueLen = kAllOnes;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    CK_MECHANISM_TYPE mechanism = CK_UNAVAILABLE_INFORMATION;
    bool local = false;
    if (key.GetFlag(CKA_LOCAL, &local) && local && key.GetUlong(CKA_KEY_TYPE, &keyType))
        for (const MechanismRow& row : MechanismTable::Rows())
            if ((row.flags & (CKF_GENERATE | CKF_GENERATE_KEY_PAIR)) && row.keyType == keyType)
            {
                mechanism = row.type;
                break;
            }
    if (!entry.pValue)
    {
        entry.ulValueLen = sizeof mechanism;
        return CKR_OK;
    }
    if (entry.ulValueLen < sizeof mechanism)
    {
        entry.ulValueLen = kAllOnes;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(entry.pValue, &mechanism, sizeof mechanism);
    entry.ulValueLen = sizeof mechanism;
    return CKR_OK;
}
// Token object handles have one of bits 16 to 31 set.
constexpr CK_OBJECT_HANDLE kTokenHandleBits = 0xFFFF0000UL;
constexpr CK_ULONG kAllGroups = 0xFF;

bool IsTokenObject(CK_OBJECT_HANDLE handle)
{
    return (handle & kTokenHandleBits) != 0;
}

// A CK_BBOOL attribute: -1 absent (or not one byte), else 0 or 1.
int ReadFlag(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    bool value = false;
    return set.GetFlag(type, &value) ? (value ? 1 : 0) : -1;
}

bool ReadClass(const CAttributes& set, CK_OBJECT_CLASS* objectClass)
{
    return set.GetUlong(CKA_CLASS, objectClass);
}

// Hands out the listed handles from position progress on, until the
// caller's maximum is reached; a handle whose object is gone (live says
// so) is passed over.  progress follows what was handed out or passed over.
template <typename Live>
void TakeHandles(const std::vector<CK_OBJECT_HANDLE>& listed, size_t& progress, CK_OBJECT_HANDLE* out,
                 CK_ULONG* outCount, CK_ULONG maximum, Live live)
{
    while (progress < listed.size() && *outCount < maximum)
    {
        const CK_OBJECT_HANDLE handle = listed[progress++];
        if (live(handle))
            out[(*outCount)++] = handle;
    }
}

} // namespace

// ---- Visibility ------------------------------------------------------------------------

ObjectVisibility Session::Visibility()
{
    const CK_STATE state = GetState();
    return ObjectVisibility{m_info.slotID, state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS};
}

bool Session::MayUse(const MyObject& object)
{
    if (object.OwnerSlot() != 0 && object.OwnerSlot() != m_info.slotID)
        return false;
    return ReadFlag(object, CKA_PRIVATE) != 1 || Visibility().privateObjects;
}

MyObject* Session::GetObject(CK_OBJECT_HANDLE object)
{
    CriticalHold hold(m_lock);
    TraceWrite("Session - Try to get object 0x%.4X", object);
    MyObject* found = m_objects && !IsTokenObject(object) ? m_objects->Get(object) : nullptr;
    if (found && !MayUse(*found))
    {
        m_objects->Release(object);
        found = nullptr;
    }
    if (!found)
        TraceWrite("Session - Object not found");
    return found;
}

void Session::ReleaseObject(CK_OBJECT_HANDLE object)
{
    if (m_objects)
        m_objects->Release(object);
}

MyObject* Session::GetOwnObject(CK_OBJECT_HANDLE object)
{
    if (!m_objects || IsTokenObject(object))
        return nullptr;
    MyObject* found = m_objects->Get(object);
    if (found && (found->OwnerSession() != m_handle || found->OwnerSlot() != m_info.slotID))
    {
        m_objects->Release(object);
        found = nullptr;
    }
    return found;
}

// ---- Creating, copying and destroying ---------------------------------------------------

CK_RV Session::CreateObject(CAttributes& pattern, CK_OBJECT_HANDLE* handle, const KeyHistory* history,
                            PatternUse use)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    *handle = 0;
    CK_OBJECT_CLASS objectClass = 0;
    const bool haveClass = ReadClass(pattern, &objectClass);
    if (haveClass && objectClass == CKO_VENDOR_PKCS12)
    {
        // A PKCS#12 file: its keys and certificates are made through this
        // operation again, under the same (recursive) lock.
        return ImportPkcs12(*this, pattern, handle);
    }
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    const bool tokenObject = ReadFlag(pattern, CKA_TOKEN) == 1;
    const bool privateObject = ReadFlag(pattern, CKA_PRIVATE) == 1;
    if (tokenObject || privateObject)
    {
        const CK_STATE state = GetState();
        if (tokenObject && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS))
        {
            TraceWrite("Session - Only session objects may be created during read only sessions");
            return CKR_SESSION_READ_ONLY;
        }
        if (privateObject && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION))
        {
            TraceWrite("Session - Only public objects can be created when no user is logged in");
            return CKR_USER_NOT_LOGGED_IN;
        }
    }
    if (!ObjectCheckTemplate(objectClass, pattern))
    {
        TraceWrite("Session - Failed to validate object attributes");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The template becomes an object here, before any token sees it, so
    // that the attribute rules and the class's defaults hold for every
    // token alike; a token only adds its own rules (MyObject::Validate,
    // CToken::CreateObject).  A missing CKA_CLASS is refused there.
    std::unique_ptr<MyObject> made(new (std::nothrow) MyObject());
    if (!made)
        return CKR_HOST_MEMORY;
    CK_RV rv = made->Validate(pattern, history, use);
    if (rv != CKR_OK)
    {
        TraceWrite(tokenObject ? "Session - Failed to create token object"
                               : "Session - Failed to create session object");
        return rv;
    }
    if (tokenObject)
    {
        rv = token->CreateObject(std::move(made), handle);
        if (rv != CKR_OK)
            TraceWrite("Session - Failed to create token object");
        return rv;
    }
    if (!m_objects)
        return CKR_GENERAL_ERROR;

    MyObject* object = made.release();
    object->SetOwnerSlot(m_info.slotID);
    object->SetOwnerSession(m_handle);
    CK_OBJECT_HANDLE created = 0;
    // The store owns the object from here, also when it refuses it.
    rv = m_objects->Add(object, &created);
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to add session object to store");
        return rv;
    }
    // A handle may already be in the list from an object that went at a
    // logout; it names the new object now.
    if (!m_ownObjects.Contains(created))
    {
        rv = m_ownObjects.Append(created);
        if (rv != CKR_OK)
        {
            // An object that no session could destroy is not kept.
            if (m_objects->Get(created))
                m_objects->Remove(created);
            return rv;
        }
    }
    *handle = created;
    return CKR_OK;
}

CK_RV Session::CopyObject(CK_OBJECT_HANDLE object, CAttributes& pattern, CK_OBJECT_HANDLE* handle)
{
    CriticalHold hold(m_lock);
    CAttributes copy;
    CK_RV rv = GetObjectAttributes(object, copy, true);
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to get attributes from object");
        return rv;
    }
    // A copy is the same key or object with other usage: its template may
    // not lower the key's protection, claim a history or make another kind
    // of object.
    rv = copy.CheckCopyChange(pattern);
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Attributes may not change in a copy");
        return rv;
    }
    if (!pattern.CheckCopyTemplate())
    {
        TraceWrite("Session - Bad attributes for copy");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The copy carries its original's history; the new object keeps of it
    // what its own protection still supports.
    const KeyHistory history = copy.GetKeyHistory();
    rv = copy.CopyFrom(pattern, true);
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to set new attribute values");
        return rv;
    }
    // What the copy does not carry over it makes again from its own
    // defaults and values (the key history from the original's, handed
    // over apart).
    for (const AttributeRow& row : AttributeRows())
        if (row.Has(kRuleNotCopied) && copy.Has(row.type))
            copy.Remove(row.type);
    rv = CreateObject(copy, handle, &history, PatternUse::Consumed);
    if (rv != CKR_OK)
        TraceWrite("Session - Failed to create new object");
    return rv;
}

CK_RV Session::DestroyObject(CK_OBJECT_HANDLE object)
{
    CriticalHold hold(m_lock);
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    CK_BBOOL isToken = CK_FALSE;
    CK_BBOOL isPrivate = CK_FALSE;
    CK_ATTRIBUTE kinds[] = {{CKA_TOKEN, &isToken, sizeof isToken},
                            {CKA_PRIVATE, &isPrivate, sizeof isPrivate}};
    CK_RV rv = GetAttributeValue(object, kinds, 2, true);
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to get attribute CKA_TOKEN and CKA_PRIVATE");
        return rv;
    }
    if (isToken)
    {
        const CK_STATE state = GetState();
        if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS)
        {
            TraceWrite("Session - Only session objects may be destroyed during read only sessions");
            return CKR_SESSION_READ_ONLY;
        }
        // An operation that runs with the key keeps its own reference.
        ForgetDecodedKey(object);
        rv = token->DestroyObject(object);
        if (rv != CKR_OK)
            TraceWrite("Session - Failed to destroy token object");
        return rv;
    }
    // Another session's object, or one that is gone, cannot be destroyed
    // here.
    MyObject* own = GetOwnObject(object);
    if (!own || m_ownObjects.Remove(object) != CKR_OK)
    {
        if (own)
            m_objects->Release(object);
        TraceWrite("Session - Failed to remove session object");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // Gives up the reference taken above; a reader in another session keeps
    // the object until it releases it, but not its decoded key.
    own->ForgetDecodedKey();
    m_objects->Remove(object);
    return CKR_OK;
}

// ---- Attributes -----------------------------------------------------------------------

CK_RV Session::GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& target, bool all)
{
    CriticalHold hold(m_lock);
    CK_RV rv;
    if (IsTokenObject(object))
    {
        CToken* token = PresentToken();
        if (!token)
            return CKR_SESSION_CLOSED;
        rv = token->GetAttributeValue(object, target, all);
        if (rv != CKR_OK)
            TraceWrite("Session - All attribute values not available from token");
        return rv;
    }
    MyObject* found = GetObject(object);
    if (!found)
    {
        TraceWrite("Session - Object handle invalid");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    rv = found->FillTemplate(target, all);
    if (rv != CKR_OK)
        TraceWrite("Session - All attribute values not available from object");
    ReleaseObject(object);
    return rv;
}

CK_RV Session::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count, bool all)
{
    if (count && !attributes)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    // The set only names the types asked for: the values come from the
    // object.  A type the set refuses is answered as not available below.
    CAttributes target;
    CK_RV rv = target.Reset(count ? count : 1);
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
    {
        CK_ATTRIBUTE& entry = attributes[i];
        const CK_ULONG fixed = CAttributes::FixedSize(entry.type);
        if (fixed && entry.ulValueLen > fixed)
            entry.ulValueLen = fixed;
        if (target.SetValue(entry.type, nullptr, 0) == CKR_HOST_MEMORY)
            rv = CKR_HOST_MEMORY;
    }
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to initialize attribute list");
        return rv;
    }
    rv = GetObjectAttributes(object, target, all);
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
        rv != CKR_BUFFER_TOO_SMALL)
    {
        TraceWrite("Session - Failed to get attributes");
        return rv;
    }

    CK_RV result = CKR_OK;
    target.Lock();
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_ATTRIBUTE& entry = attributes[i];
        const void* value = nullptr;
        CK_ULONG length = 0;
        CK_RV answer;
        if (target.GetValueRef(entry.type, &value, &length) != CKR_OK)
        {
            entry.ulValueLen = kAllOnes;
            answer = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        else if (reinterpret_cast<uintptr_t>(value) == kAttributeUnavailable)
        {
            // Not answered: either the object lacks the attribute or it was
            // withheld; asking for it alone tells which.
            CAttributes probe;
            const bool withheld = probe.Reset(1) == CKR_OK &&
                                  probe.SetValue(entry.type, nullptr, 0) == CKR_OK &&
                                  GetObjectAttributes(object, probe, all) == CKR_ATTRIBUTE_SENSITIVE;
            entry.ulValueLen = kAllOnes;
            answer = withheld ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
        }
        else
            answer = target.GetAttributeValue(entry.type, entry.pValue, &entry.ulValueLen);
        if (answer == CKR_ATTRIBUTE_TYPE_INVALID && entry.type == CKA_KEY_GEN_MECHANISM)
            answer = AnswerKeyGenMechanism(*this, object, entry, all);
        if (answer != CKR_OK && result == CKR_OK)
            result = answer;
    }
    target.Unlock();
    if (result != CKR_OK)
        TraceWrite("Session - All attribute values not available");
    return result;
}

CK_RV Session::SetAttributeValue(CK_OBJECT_HANDLE object, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    if (count && !attributes)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    CAttributes values;
    CK_RV rv = values.SetTemplate(attributes, count);
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to initialize change list");
        return rv;
    }
    rv = SetObjectAttributes(object, values);
    if (rv != CKR_OK)
        TraceWrite("Session - Failed to set attribute value");
    return rv;
}

CK_RV Session::SetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& values)
{
    CriticalHold hold(m_lock);
    // Values equal to the object's change nothing, whatever the session may
    // change.
    {
        CAttributes current;
        bool equal = current.Reset(values.Count() ? values.Count() : 1) == CKR_OK;
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG flags;
        const void* value;
        CK_ULONG length;
        CK_ULONG position = kAllOnes;
        // The object is read without the values' lock held: the token
        // takes its own lock, and it locks the values while holding it.
        values.Lock();
        while (equal && values.Next(&type, &flags, &value, &length, &position) == CKR_OK)
            equal = current.SetValue(type, nullptr, 0) == CKR_OK;
        values.Unlock();
        if (equal)
            equal = GetObjectAttributes(object, current, true) == CKR_OK;
        position = kAllOnes;
        values.Lock();
        while (equal && values.Next(&type, &flags, &value, &length, &position) == CKR_OK)
            equal = current.Equals(type, value, length);
        values.Unlock();
        if (equal)
            return CKR_OK;
    }

    CK_RV rv;
    if (IsTokenObject(object))
    {
        CToken* token = PresentToken();
        if (!token)
            return CKR_SESSION_CLOSED;
        if (!(m_info.flags & CKF_RW_SESSION))
        {
            TraceWrite("Session - Session read only");
            return CKR_SESSION_READ_ONLY;
        }
        rv = token->SetAttributeValue(object, values);
        // A key decoded from the values before the change is not used again
        // (also after a failure, which may have changed some of them).
        ForgetDecodedKey(object);
        if (rv != CKR_OK)
            TraceWrite("Session - Failed to set attribute value on token");
        return rv;
    }
    MyObject* found = GetObject(object);
    if (!found)
    {
        TraceWrite("Session - Object handle invalid");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (ReadFlag(*found, CKA_MODIFIABLE) == 0)
    {
        TraceWrite("Session - Object not modifiable");
        rv = CKR_ATTRIBUTE_READ_ONLY;
    }
    else
    {
        rv = found->CopyFrom(values, false);
        found->ForgetDecodedKey();
        if (rv != CKR_OK)
            TraceWrite("Session - Failed to set attributes for object");
    }
    ReleaseObject(object);
    return rv;
}

// ---- Searches ----------------------------------------------------------------------------

uint32_t Session::SearchThreadId() const
{
    if (!CryptoKi::Global().Settings().separateThreadSearch)
        return 0;
    return static_cast<uint32_t>(CurrentThreadId());
}

Session::Search* Session::FindSearchRecord(CK_ULONG* handle)
{
    const uint32_t thread = SearchThreadId();
    for (CK_ULONG h = m_searches.Next(0); h != 0; h = m_searches.Next(h))
    {
        void* item = nullptr;
        if (!m_searches.Acquire(h, &item))
            continue;
        m_searches.Release(h);
        auto* search = static_cast<Search*>(item);
        if (search->thread == thread)
        {
            if (handle)
                *handle = h;
            return search;
        }
    }
    return nullptr;
}

void Session::FreeSearches()
{
    for (CK_ULONG h = m_searches.Next(0); h != 0; h = m_searches.Next(0))
    {
        void* item = nullptr;
        if (!m_searches.Acquire(h, &item))
            break;
        // Gives up the reference just taken; the base store keeps the item.
        m_searches.Remove(h);
        auto* search = static_cast<Search*>(item);
        delete search->pattern;
        delete search;
    }
}

CK_RV Session::AddSearch(CAttributes* pattern, CAttributes** removed)
{
    CriticalHold hold(m_lock);
    if (removed)
        *removed = nullptr;
    if (pattern)
    {
        if (FindSearchRecord(nullptr))
            return CKR_OPERATION_ACTIVE;
        auto* search = new (std::nothrow) Search;
        if (!search)
            return CKR_HOST_MEMORY;
        search->thread = SearchThreadId();
        search->pattern = pattern;
        CK_ULONG h = 0;
        const CK_RV rv = m_searches.Add(search, &h);
        // On failure the caller keeps its template.
        if (rv != CKR_OK)
            delete search;
        return rv;
    }
    CK_ULONG h = 0;
    Search* search = FindSearchRecord(&h);
    if (!search)
        return CKR_OPERATION_NOT_INITIALIZED;
    m_searches.Remove(h);
    if (removed)
        *removed = search->pattern;
    else
        delete search->pattern;
    delete search;
    return CKR_OK;
}

CK_RV Session::FindSearch(CAttributes** pattern)
{
    CriticalHold hold(m_lock);
    Search* search = FindSearchRecord(nullptr);
    if (!search)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (pattern)
        *pattern = search->pattern;
    return CKR_OK;
}

CK_RV Session::FindObjectsInit(const CAttributes& pattern)
{
    CriticalHold hold(m_lock);
    if (FindSearchRecord(nullptr))
    {
        TraceWrite("Session - Search operation active");
        return CKR_OPERATION_ACTIVE;
    }
    auto* copy = new (std::nothrow) CAttributes();
    CK_RV rv = copy ? copy->CopyFrom(pattern, true) : CKR_HOST_MEMORY;
    if (rv == CKR_OK)
        rv = AddSearch(copy);
    if (rv != CKR_OK)
    {
        delete copy;
        TraceWrite("Session - Failed to initialize find template");
        return rv;
    }
    // The matches are listed once, here; the calls that follow hand them out.
    CK_ULONG h = 0;
    Search* search = FindSearchRecord(&h);
    rv = search ? ListMatches(*search) : CKR_GENERAL_ERROR;
    if (rv != CKR_OK)
    {
        AddSearch(nullptr);
        TraceWrite("Session - Failed to initialize find template");
    }
    return rv;
}

CK_RV Session::ListMatches(Search& search)
{
    // An absent token, or a token search that fails, is met again by the
    // first C_FindObjects, which reports it as before.
    const int tokenFlag = ReadFlag(*search.pattern, CKA_TOKEN);
    search.tokenListed = tokenFlag == 0;
    if (!search.tokenListed && m_slot && m_slot->IsTokenPresent(false) && m_slot->Token())
    {
        const CK_RV rv = ListTokenMatches(search, *m_slot->Token());
        if (rv == CKR_HOST_MEMORY)
            return rv;
    }
    if (tokenFlag == 1 || !m_objects)
        return CKR_OK;
    try
    {
        std::vector<CK_OBJECT_HANDLE> found(kSearchLimit);
        CK_ULONG n = kSearchLimit;
        const ObjectVisibility visibility = Visibility();
        search.sessionChanges = m_objects->ChangeCount();
        const CK_RV rv = m_objects->Find(*search.pattern, found.data(), &n, kAllGroups, true, &visibility);
        if (rv != CKR_OK)
        {
            TraceWrite("Session - Failed to find session objects");
            return rv;
        }
        found.resize(n);
        search.sessionMatches = std::move(found);
    }
    catch (const std::bad_alloc&)
    {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV Session::ListTokenMatches(Search& search, CToken& token)
{
    try
    {
        std::vector<CK_OBJECT_HANDLE> found(kSearchLimit);
        CK_ULONG n = kSearchLimit;
        const CK_RV rv = token.FindObjects(*search.pattern, found.data(), &n);
        if (rv != CKR_OK)
            return rv;
        found.resize(n);
        search.tokenMatches = std::move(found);
        search.tokenListed = true;
    }
    catch (const std::bad_alloc&)
    {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV Session::FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG* count, CK_ULONG maximum)
{
    if (!count || (maximum && !handles))
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    Search* search = FindSearchRecord(nullptr);
    if (!search)
    {
        TraceWrite("Session - Find not initialized");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (maximum == 0)
    {
        TraceWrite("Session - WARNING no objects wanted");
        return CKR_OK;
    }
    *count = 0;
    if (!search->tokenListed)
    {
        const CK_RV rv = ListTokenMatches(*search, *token);
        if (rv != CKR_OK)
        {
            TraceWrite("Session - Failed to find objects on token");
            return rv;
        }
    }
    // An object listed at the start that went since (or that this session
    // may no longer see) is not handed out.
    TakeHandles(search->tokenMatches, search->tokenProgress, handles, count, maximum,
                [&](CK_OBJECT_HANDLE handle)
                {
                    CAttributes none;
                    return token->GetAttributeValue(handle, none, false) == CKR_OK;
                });
    if (m_objects && *count < maximum)
    {
        // Objects added or removed since the start (a logout removes the
        // private ones): each listed handle is checked again.
        const bool unchanged = m_objects->ChangeCount() == search->sessionChanges;
        const ObjectVisibility visibility = Visibility();
        TakeHandles(search->sessionMatches, search->sessionProgress, handles, count, maximum,
                    [&](CK_OBJECT_HANDLE handle) {
                        return unchanged || m_objects->StillMatches(handle, *search->pattern, kAllGroups,
                                                                    true, &visibility);
                    });
    }
    return CKR_OK;
}

CK_RV Session::FindFirstObject(const CAttributes& pattern, CK_OBJECT_HANDLE* handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    const int tokenFlag = ReadFlag(pattern, CKA_TOKEN);
    CK_OBJECT_HANDLE result = 0;
    if (tokenFlag != 0 && m_slot && m_slot->IsTokenPresent(false) && m_slot->Token())
    {
        CAttributes search;
        CK_OBJECT_HANDLE one = 0;
        CK_ULONG n = 1;
        if (search.CopyFrom(pattern, true) == CKR_OK &&
            m_slot->Token()->FindObjects(search, &one, &n) == CKR_OK && n == 1)
            result = one;
    }
    if (tokenFlag != 1 && m_objects)
    {
        CK_OBJECT_HANDLE one = 0;
        CK_ULONG n = 1;
        const ObjectVisibility visibility = Visibility();
        if (m_objects->Find(pattern, &one, &n, kAllGroups, true, &visibility) == CKR_OK && n == 1)
            result = one;
    }
    if (!result)
        return CKR_FUNCTION_FAILED;
    *handle = result;
    return CKR_OK;
}
