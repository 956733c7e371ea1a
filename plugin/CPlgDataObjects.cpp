// The engine's names of its data-object part (attributes, objects, the
// token's own data items) and of its encrypted-drive part: the handlers of
// their dispatch rows, the "Object" list and DestroyObject.
#include "plugin/CPlg.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Most objects the "Object" list holds.
constexpr CK_ULONG kListedObjects = 1024;

} // namespace

// ---- Data items -------------------------------------------------------------------

void CPlg::SetDataItemPair(bool isPrivate, const char* value)
{
    // A write reaches the token: as the first request of an engine it binds
    // the client first, as the reads do.
    EnsurePkcs11();
    // A value without its '|' names no item: nothing is written, so that a
    // malformed write never removes one.
    const char* bar = std::strchr(value, '|');
    if (!bar)
    {
        TraceWrite("PlgObject - Data item without '|'");
        return;
    }
    // Only the first '|' splits the value: "Note|a|b" gives the name "Note" and the text "a|b". A
    // bar at the very start gives an empty name, one at the very end an empty text; both are
    // passed on as they are.
    const std::string name(value, static_cast<size_t>(bar - value));
    CPlgObject::SetDataItem(isPrivate, name.c_str(), bar + 1);
}

// The row "PrivateData" matches the whole property name, so the item's name has to travel in the
// value: setting "PrivateData" to "Note|abc" writes the item "Note". SetPrivateDataItem takes the
// name from the property name instead.
void CPlg::SetPrivateData(const char*, const char* value)
{
    SetDataItemPair(true, value);
}

void CPlg::SetPublicData(const char*, const char* value)
{
    SetDataItemPair(false, value);
}

// Reached through the prefix row "PrivateData|": for "PrivateData|Note" the argument is "Note".
// The value is not split here, so it may hold bars of its own.
void CPlg::SetPrivateDataItem(const char* argument, const char* value)
{
    // SetProperty binds the client itself only for "ActiveSlot" and "Certificate", so a data-item
    // write has to do it before it goes to the token.
    EnsurePkcs11();
    CPlgObject::SetDataItem(true, argument, value);
}

void CPlg::SetPublicDataItem(const char* argument, const char* value)
{
    EnsurePkcs11();
    CPlgObject::SetDataItem(false, argument, value);
}

// Nothing is bound here because GetProperty has called EnsurePkcs11 before the handler runs:
// "PrivateData|" is not among the names ReadsWithoutPkcs11 exempts.
bool CPlg::GetPrivateDataItem(const char* argument, std::string& text)
{
    return CPlgObject::GetDataItem(true, argument, text);
}

bool CPlg::GetPublicDataItem(const char* argument, std::string& text)
{
    return CPlgObject::GetDataItem(false, argument, text);
}

bool CPlg::EnumPrivateData(const char*, int index, std::string& item)
{
    return CPlgObject::GetDataItemByIndex(true, index, item);
}

bool CPlg::EnumPublicData(const char*, int index, std::string& item)
{
    return CPlgObject::GetDataItemByIndex(false, index, item);
}

// ---- Attributes and objects ------------------------------------------------------------

bool CPlg::GetAttributeProperty(const char* argument, std::string& text)
{
    // FindRoute strips the prefix in whatever letter case the page wrote it. Putting it back gives
    // the lookup one spelling of it: "cka_LABEL" arrives as "LABEL" and is looked up as
    // "CKA_LABEL".
    return CPlgObject::GetAttribute(("CKA_" + std::string(argument)).c_str(), text);
}

int CPlg::InvokeCreateObject(const char*)
{
    return CPlgObject::CreateObject();
}

int CPlg::InvokeUpdateObject(const char*)
{
    return CPlgObject::UpdateObject();
}

int CPlg::InvokeFindObject(const char*)
{
    return CPlgObject::FindObject();
}

int CPlg::InvokeDestroyObject(const char*)
{
    return DestroyObject();
}

int CPlg::InvokeLogin(const char*)
{
    return Login();
}

// Returns FindOne's code when it finds nothing to destroy, else the token's CK_RV as an int, so 0
// means destroyed. The session that FindOne hands back is closed here whether or not the destroy
// succeeds.
int CPlg::DestroyObject()
{
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    const int found = CPlgObject::FindOne(&session, &object, false);
    if (found != 0)
    {
        TraceWrite("PlgObject - Object not found");
        return found;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const CK_RV rv = p11.C_DestroyObject(session, object);
    // The data-object part forgets the handle only once the token has destroyed the object; after
    // a failure it is left as it was.
    if (rv != CKR_OK)
        TraceWrite("PlgObject - Failed to destroy object");
    else
        CPlgObject::ForgetFoundObject(object);
    // The result was taken before this call, so a failing close does not change what the page
    // gets.
    p11.C_CloseSession(session);
    return static_cast<int>(rv);
}

bool CPlg::EnumObjectProperty(const char*, int index, std::string& item)
{
    return EnumObject(index, item);
}

// Index 0 runs a new search and keeps its handles in m_objects; higher indexes only read that
// list. A caller therefore has to start at 0, and sees the objects of that search until it starts
// at 0 again.
bool CPlg::EnumObject(int index, std::string& item)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (index == 0)
    {
        if (m_searchSession)
            p11.C_CloseSession(m_searchSession);
        // The session and the handles are dropped together before the new search, so that a failed
        // one leaves no old handles for a later index to use.
        m_searchSession = 0;
        m_objects.clear();
        std::vector<CK_OBJECT_HANDLE> handles(kListedObjects);
        // Goes in as the room in handles and comes back as the number found; the copy below takes
        // just that part.
        CK_ULONG count = kListedObjects;
        CK_SESSION_HANDLE session = 0;
        if (CPlgObject::FindObjects(&session, handles.data(), &count) != 0)
            return false;
        // Left open on purpose: the later indexes read their attributes through this session, and
        // the next index 0 closes it.
        m_searchSession = session;
        m_objects.assign(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // The negative test has to come before the cast, which would turn -1 into a huge size_t.
    if (index < 0 || static_cast<size_t>(index) >= m_objects.size() || !m_searchSession)
        return false;
    const CK_OBJECT_HANDLE object = m_objects[static_cast<size_t>(index)];
    // Borrowed, since m_searchSession has to outlive this call and serve the next index.
    CHelperSession session(m_searchSession, CHelperSession::Borrow{});
    std::vector<uint8_t> label, value, objectClass;
    if (session.ReadAttribute(object, CKA_LABEL, &label, kPlgObjectMaxValue) != CKR_OK ||
        session.ReadAttribute(object, CKA_VALUE, &value, kPlgObjectMaxValue) != CKR_OK ||
        session.ReadAttribute(object, CKA_CLASS, &objectClass) != CKR_OK ||
        objectClass.size() != sizeof(CK_ULONG))
        return false;
    CK_OBJECT_CLASS kind = 0;
    // The size check above makes this copy exact, as a CK_OBJECT_CLASS is a CK_ULONG.
    std::memcpy(&kind, objectClass.data(), sizeof kind);
    std::string text(label.begin(), label.end());
    char subject[kCertificateDisplayNameSize] = {};
    if (kind == CKO_CERTIFICATE &&
        CertificateGetSubjectDisplayNameUtf8(value.data(), value.size(), subject) && subject[0])
        text += " (" + std::string(subject) + ")";
    char* base64 = nullptr;
    // The item is set only after the encoding has worked. A label "Note" with the value bytes
    // "abc" gives "Note;YWJj"; a certificate labelled "Signing" with the subject "Example CA"
    // starts with "Signing (Example CA);".
    if (Base64EncodeAlloc(&base64, value.data(), value.size()) < 0)
        return false;
    item = text + ";" + base64;
    std::free(base64);
    return true;
}

// ---- Encrypted drives ----------------------------------------------------------------

bool CPlg::GetCryptProperty(const char* argument, std::string& text)
{
    // The prefix row has taken "Crypt" off, but the drive part knows its names with it:
    // "CryptName" arrives as "Name" and is put together again.
    return CPlgCrypt::GetProperty(("Crypt" + std::string(argument)).c_str(), text);
}

// The row matches by prefix, so a name such as "CryptName" also gets here, with the argument
// "Name", and is refused.
bool CPlg::EnumCryptDrive(const char* argument, int index, std::string& item)
{
    // Only the list "Crypt" itself.
    return !*argument && CPlgCrypt::GetDriveEntry(index, item);
}

int CPlg::InvokeCrypt(const char* argument)
{
    // A name that begins with "Crypt" but is unknown gets the drive part's own code 6, not the 1
    // that Invoke gives for a name in no row.
    return CPlgCrypt::Command(("Crypt" + std::string(argument)).c_str());
}
