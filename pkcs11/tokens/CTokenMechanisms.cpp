// The mechanism list of a token (the listed rows of the module's mechanism
// table) and the mechanism policy checks.
#include "pkcs11/tokens/CToken.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/LengthRule.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/MechanismTable.h"

#include <algorithm>
#include <vector>

void CToken::AddEngineMechanisms()
{
    // As AddMechanism row by row, in one pass: every slot's token lists
    // the whole table at its start, so a type already listed is found by a
    // binary search instead of a walk through the list.
    try
    {
        // Rows are checked against the mechanism policy before m_lock is taken, as AddMechanism
        // does too, so the lock covers only the merge into m_mechanisms.
        std::vector<MechanismEntry> allowed;
        for (const MechanismRow& row : MechanismTable::Rows())
            if (row.Listed() && IsMechanismAllowed(row.type))
                allowed.push_back(MechanismEntry{row.type, row.Info()});
        CriticalHold hold(m_lock);
        std::vector<CK_MECHANISM_TYPE> listed;
        listed.reserve(m_mechanisms.size() + allowed.size());
        for (const MechanismEntry& entry : m_mechanisms)
            listed.push_back(entry.type);
        std::sort(listed.begin(), listed.end());
        // Both vectors now have room for every allowed row, so the pushes below cause no
        // reallocation.
        m_mechanisms.reserve(m_mechanisms.size() + allowed.size());
        for (const MechanismEntry& entry : allowed)
        {
            const auto at = std::lower_bound(listed.begin(), listed.end(), entry.type);
            if (at != listed.end() && *at == entry.type)
                continue;
            // Inserting at the lower bound keeps the vector sorted for the next search: with 1 and
            // 3 listed, type 2 goes in before 3. A type that stands twice in the table is
            // therefore caught the second time.
            listed.insert(at, entry.type);
            m_mechanisms.push_back(entry);
        }
    }
    catch (...)
    {
        // Out of memory: the list keeps the rows added so far.
    }
}

// Takes no lock itself. The pointer leads into m_mechanisms, where a later push may move the
// entries, so callers hold m_lock for as long as they use it.
const CToken::MechanismEntry* CToken::FindMechanism(CK_MECHANISM_TYPE type) const
{
    for (const MechanismEntry& entry : m_mechanisms)
        if (entry.type == type)
            return &entry;
    return nullptr;
}

CK_RV CToken::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    // Read before LengthRule gets the count pointer. With five mechanisms and room for three, the
    // first three types are copied and LengthRule then decides the result from the total of five.
    const CK_ULONG capacity = *count;
    const CK_ULONG total = static_cast<CK_ULONG>(m_mechanisms.size());
    if (list)
        for (CK_ULONG i = 0; i < total && i < capacity; ++i)
            list[i] = m_mechanisms[i].type;
    const CK_RV rv = LengthRule(list, count, total);
    if (rv != CKR_OK)
        TraceWrite("Token - Mechanism buffer too small");
    return rv;
}

CK_RV CToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    const MechanismEntry* entry = FindMechanism(type);
    if (!entry)
    {
        TraceWrite("Token - Mechanism type 0x%x not supported", static_cast<uint32_t>(type));
        return CKR_MECHANISM_INVALID;
    }
    *info = entry->info;
    return CKR_OK;
}

bool CToken::IsMechanismAllowed(CK_MECHANISM_TYPE type)
{
    return CryptoKi::Global().IsMechanismAllowed(type);
}

bool CToken::AddMechanismType(CK_MECHANISM_TYPE type, CK_MECHANISM_TYPE* types, CK_ULONG* count,
                              CK_ULONG capacity)
{
    // False covers a full array, a duplicate and a refused type alike. The array is the caller's,
    // so no lock is needed.
    if (!types || !count || *count >= capacity || HasMechanismType(type, types, *count) ||
        !IsMechanismAllowed(type))
        return false;
    types[(*count)++] = type;
    return true;
}

bool CToken::AddMechanism(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO& info)
{
    if (!IsMechanismAllowed(type))
        return false;
    // The search and the push share one hold, so two threads cannot both add the same type.
    CriticalHold hold(m_lock);
    if (FindMechanism(type))
        return false;
    try
    {
        m_mechanisms.push_back(MechanismEntry{type, info});
    }
    catch (...)
    {
        return false;
    }
    return true;
}

bool CToken::HasMechanismType(CK_MECHANISM_TYPE type, const CK_MECHANISM_TYPE* types, CK_ULONG count)
{
    if (!types)
        return false;
    for (CK_ULONG i = 0; i < count; ++i)
        if (types[i] == type)
            return true;
    return false;
}

void CToken::FilterMechanismTypes(CK_MECHANISM_TYPE* types, CK_ULONG* count)
{
    if (!types || !count)
        return;
    // Compacts in place: kept never passes i, so no unread type is overwritten. Of three types
    // with the second refused, the third moves to index 1 and the count becomes 2.
    CK_ULONG kept = 0;
    for (CK_ULONG i = 0; i < *count; ++i)
        if (IsMechanismAllowed(types[i]))
            types[kept++] = types[i];
    *count = kept;
}
