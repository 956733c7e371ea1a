// The exports that create, copy, destroy, read, change and search objects.
// The object rules and the searches are the session layer's; these take
// the application's templates into attribute sets (traced before the
// session is looked up), add the certificate filters of the calling
// program to searches, and trace the results.
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/Pkcs11Frame.h"
#include "pkcs11/frontend/Pkcs11Module.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/objects/CAttributes.h"

namespace
{

bool HasNumber(const CAttributes& pattern, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return pattern.Equals(type, &value, sizeof value);
}

// The certificate filters of [Pkcs11] DisableNonRep and DisableDuplicate,
// for the programs listed there: a search for certificates in general
// leaves out those with the non-repudiation key usage, and those marked as
// older duplicates.  A search that names one certificate by its value or
// id still finds it.
CK_RV AddCertificateFilters(CAttributes& pattern)
{
    const Pkcs11ModuleSettings& settings = Pkcs11Settings();
    if (!HasNumber(pattern, CKA_CLASS, CKO_CERTIFICATE))
        return CKR_OK;
    const CK_BBOOL no = CK_FALSE;
    if (settings.disableNonRep && !HasNumber(pattern, CKA_CERTIFICATE_TYPE, CKC_X_509) &&
        !pattern.Has(CKA_VALUE) && !pattern.Has(CKA_ID))
    {
        const CK_RV rv = pattern.SetValue(CKA_VENDOR_NON_REPUDIATION, &no, sizeof no);
        if (rv != CKR_OK)
            return rv;
    }
    if (settings.disableDuplicate)
        return pattern.SetValue(CKA_VENDOR_DUPLICATE, &no, sizeof no);
    return CKR_OK;
}

// The calls that make a new object from the application's template: the
// template is traced, taken into an attribute set once the session is
// known, and handed to the session's call.
template <typename Make>
CK_RV MakeObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR object, TraceClass traceClass, const char* failure, Make&& make)
{
    if (!object || (!attributes && count))
        return CKR_ARGUMENTS_BAD;
    CAttributes pattern;
    TraceAttributeTemplate(attributes, count, traceClass);
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CK_RV rv = pattern.SetTemplate(attributes, count);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to init attribute list");
        return rv;
    }
    rv = make(*session.Get(), pattern);
    if (rv != CKR_OK)
        TraceWrite(failure);
    return rv;
}

CK_RV CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object)
{
    return MakeObject(handle, attributes, count, object, TraceClass::FromTemplate,
                      "Pkcs11 - Failed to create object",
                      [object](Session& session, CAttributes& pattern)
                      { return session.CreateObject(pattern, object, nullptr, PatternUse::Consumed); });
}

CK_RV CopyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE source, CK_ATTRIBUTE_PTR attributes,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR object)
{
    // The copy keeps the class of its source, whatever the template says.
    return MakeObject(handle, attributes, count, object, TraceClass::Unknown,
                      "Pkcs11 - Failed to copy object",
                      [source, object](Session& session, CAttributes& pattern)
                      { return session.CopyObject(source, pattern, object); });
}

CK_RV DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    const CK_RV rv = session->DestroyObject(object);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to destroy object");
    return rv;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count)
{
    if (!attributes && count)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    const CK_RV rv = session->GetAttributeValue(object, attributes, count, false);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to get all attribute values");
        return rv;
    }
    TraceAttributeTemplate(attributes, count);
    return CKR_OK;
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count)
{
    if (!attributes && count)
        return CKR_ARGUMENTS_BAD;
    // The values go to an object whose class the template does not decide.
    TraceAttributeTemplate(attributes, count, TraceClass::Unknown);
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    const CK_RV rv = session->SetAttributeValue(object, attributes, count);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to set all attribute values");
    return rv;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    CAttributes pattern;
    TraceAttributeTemplate(attributes, count);
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    // Every problem with the template itself is an inconsistent template.
    if ((!attributes && count) || pattern.SetTemplate(attributes, count) != CKR_OK)
    {
        TraceWrite("Pkcs11 - Bad template");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_RV rv = AddCertificateFilters(pattern);
    if (rv == CKR_OK)
        rv = session->FindObjectsInit(pattern);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to init find");
    return rv;
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum,
                  CK_ULONG_PTR count)
{
    if (!count || (!objects && maximum))
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    // Nothing asked for returns nothing.
    *count = 0;
    const CK_RV rv = session->FindObjects(objects, count, maximum);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to find objects");
        return rv;
    }
    TraceWrite("Pkcs11 - Found %d objects", *count);
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle)
{
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CK_RV rv;
    {
        CriticalHold hold(session->SessionLock());
        rv = session->FindSearch(nullptr);
        if (rv != CKR_OK)
            TraceWrite("Session - Find operation not initialized");
        else
            // Removes the calling thread's search and deletes its template.
            rv = session->AddSearch(nullptr);
    }
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to finalize");
    return rv;
}

} // namespace

extern "C" UVN_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    return Pkcs11Frame("C_CreateObject", Pkcs11Row::CreateObject, kFrameDefault,
                       [&] { return CreateObject(hSession, pTemplate, ulCount, phObject); });
}

extern "C" UVN_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                         CK_OBJECT_HANDLE_PTR phNewObject)
{
    return Pkcs11Frame("C_CopyObject", Pkcs11Row::CopyObject, kFrameDefault,
                       [&] { return CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject); });
}

extern "C" UVN_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return Pkcs11Frame("C_DestroyObject", Pkcs11Row::DestroyObject, kFrameDefault,
                       [&] { return DestroyObject(hSession, hObject); });
}

// The module does not tell object sizes; no session is looked up.
extern "C" UVN_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
{
    return Pkcs11Frame("C_GetObjectSize", Pkcs11Row::Count, kFrameNoFilter,
                       [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

extern "C" UVN_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Pkcs11Frame("C_GetAttributeValue", Pkcs11Row::GetAttributeValue, kFrameDefault,
                       [&] { return GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

extern "C" UVN_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Pkcs11Frame("C_SetAttributeValue", Pkcs11Row::SetAttributeValue, kFrameDefault,
                       [&] { return SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

extern "C" UVN_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                              CK_ULONG ulCount)
{
    return Pkcs11Frame("C_FindObjectsInit", Pkcs11Row::FindObjectsInit, kFrameDefault,
                       [&] { return FindObjectsInit(hSession, pTemplate, ulCount); });
}

extern "C" UVN_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                          CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    return Pkcs11Frame("C_FindObjects", Pkcs11Row::FindObjects, kFrameDefault,
                       [&] { return FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

extern "C" UVN_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return Pkcs11Frame("C_FindObjectsFinal", Pkcs11Row::FindObjects, kFrameDefault,
                       [&] { return FindObjectsFinal(hSession); });
}
