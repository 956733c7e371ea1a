// The PKCS#11 session of a card-management helper: opened on a slot through
// the process-wide client with the flags CKF_SERIAL_SESSION | CKF_RW_SESSION
// (6), no application pointer and no notify callback, and closed when the
// object goes, unless it was handed to the caller.  With it come the few
// object look-ups the helpers share: data objects found by their label, and
// attribute values read whole.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <vector>

class CHelperSession
{
public:
    // Opens the session; OpenResult tells whether that worked.
    explicit CHelperSession(CK_SLOT_ID slot);
    // Wraps a session its caller keeps open: it is never closed here.
    struct Borrow
    {
    };
    CHelperSession(CK_SESSION_HANDLE session, Borrow);
    // Closes the session unless it was handed on.
    ~CHelperSession();

    CHelperSession(const CHelperSession&) = delete;
    CHelperSession& operator=(const CHelperSession&) = delete;

    CK_RV OpenResult() const { return m_openResult; }
    bool IsOpen() const { return m_open; }
    CK_SESSION_HANDLE Handle() const { return m_session; }
    // Gives the open session to the caller, who closes it.
    CK_SESSION_HANDLE HandOver();

    // The objects of the session that match the template, at most max of
    // them (C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal); the
    // count found, 0 when the search fails.
    CK_ULONG FindObjects(CK_ATTRIBUTE* match, CK_ULONG matchCount, CK_OBJECT_HANDLE* found, CK_ULONG max);
    // The first data object (CKO_DATA) labelled label; with tokenModifiable
    // it must also be a token object that can be modified.  True and the
    // handle when there is one.
    bool FindDataObject(const char* label, bool tokenModifiable, CK_OBJECT_HANDLE* object);

    // An attribute's value, whole: its length first, then the value into a
    // buffer of that length.  The C_GetAttributeValue result; the value is
    // empty on failure.  A length above limit (0: none) is refused before
    // anything is allocated, with CKR_HOST_MEMORY.
    CK_RV ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>* value,
                        CK_ULONG limit = 0);

private:
    CK_SESSION_HANDLE m_session = 0;
    CK_RV m_openResult;
    bool m_open = false;
    bool m_borrowed = false;
};
