/*
 * Keeps one session handle and runs searches and attribute reads on it through the process-wide
 * client. The m_open flag gates searches and, together with m_borrowed, decides whether the
 * destructor closes the session. FindDataObject only builds a template and leaves the search to
 * FindObjects; ReadAttribute then takes a handle found that way.
 */
#include "client/CHelperSession.h"

#include "client/CWrapperPkcs11.h"

#include <cstring>

// m_session is declared before m_openResult, so its default 0 is in place before C_OpenSession
// writes the handle.
CHelperSession::CHelperSession(CK_SLOT_ID slot)
    : m_openResult(WrapperPkcs11().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                 &m_session))
{
    m_open = m_openResult == CKR_OK;
}

CHelperSession::CHelperSession(CK_SESSION_HANDLE session, Borrow) : m_session(session), m_openResult(CKR_OK)
{
    // Searches and reads work on it; the destructor leaves it open.
    m_open = true;
    m_borrowed = true;
}

CHelperSession::~CHelperSession()
{
    if (m_open && !m_borrowed)
        WrapperPkcs11().C_CloseSession(m_session);
}

CK_SESSION_HANDLE CHelperSession::HandOver()
{
    // Keeps the destructor from closing the session; later searches here return 0.
    m_open = false;
    return m_session;
}

CK_ULONG CHelperSession::FindObjects(CK_ATTRIBUTE* match, CK_ULONG matchCount, CK_OBJECT_HANDLE* found,
                                     CK_ULONG max)
{
    if (!m_open)
        return 0;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_FindObjectsInit(m_session, match, matchCount) != CKR_OK)
        return 0;
    CK_ULONG count = 0;
    if (p11.C_FindObjects(m_session, found, max, &count) != CKR_OK || count > max)
        count = 0;
    // Runs after a failed C_FindObjects too: a search left active would make the session's next
    // C_FindObjectsInit fail.
    p11.C_FindObjectsFinal(m_session);
    return count;
}

bool CHelperSession::FindDataObject(const char* label, bool tokenModifiable, CK_OBJECT_HANDLE* object)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_MODIFIABLE, &yes, sizeof yes},
    };
    // Count 2 matches class and label only, 4 adds the token and modifiable entries; with max 1,
    // duplicates still give one handle.
    return FindObjects(match, tokenModifiable ? 4 : 2, object, 1) == 1;
}

CK_RV CHelperSession::ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                    std::vector<uint8_t>* value, CK_ULONG limit)
{
    value->clear();
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    CK_RV rv = p11.C_GetAttributeValue(m_session, object, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (limit && attribute.ulValueLen > limit)
        return CKR_HOST_MEMORY;
    value->resize(attribute.ulValueLen);
    attribute.pValue = value->data();
    rv = p11.C_GetAttributeValue(m_session, object, &attribute, 1);
    // A value that grew between the two calls is no value either.
    if (rv == CKR_OK && attribute.ulValueLen > value->size())
        rv = CKR_BUFFER_TOO_SMALL;
    // The second call may report less than the first: sized for 10 bytes, 8 returned, the value
    // shrinks to 8.
    if (rv == CKR_OK)
        value->resize(attribute.ulValueLen);
    else
        value->clear();
    return rv;
}
