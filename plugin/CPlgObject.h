// The data-object part of the engine: a page describes a PKCS#11 object by
// writing properties named after its attributes ("CKA_LABEL", ...), which
// collect a template; it then creates, finds, updates, reads or destroys the
// one object the template describes.  The part also keeps the name/value
// lists of the token's own data objects (one private, one public: the
// "PrivateData" and "PublicData" items) and logs the engine's sessions in
// with the PIN and user type the page chose ("Password", "PasswordType").
//
// The object slot is the engine's active slot (the engine keeps this copy
// in step with its own); 0 means the first slot with a token.
//
// Results are PKCS#11 return values: 0 success, 6 not found or general
// failure, 19 a value of the wrong length, 2 no memory.  A failure leaves
// the template as it was; FindObject always empties it.
//
// Every entry comes from the engine under its lock.  None of the members is
// virtual: the engine, which derives from this part and from the signer,
// calls them by their qualified names.  Trace lines use the component word
// "PlgObject".
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/Ui.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The part's flag bits: value texts are Base64, or percent-encoded.
constexpr uint32_t kPlgObjectBase64 = 0x1;
constexpr uint32_t kPlgObjectURLEncode = 0x2;
// Longest attribute value read from a token (the plug-in API's longest
// value); a longer one is refused before anything is allocated.
constexpr CK_ULONG kPlgObjectMaxValue = 16 * 1024 * 1024;

class CPlgObject
{
public:
    CPlgObject();
    virtual ~CPlgObject();

    CPlgObject(const CPlgObject&) = delete;
    CPlgObject& operator=(const CPlgObject&) = delete;

    // ---- Properties ------------------------------------------------------------

    // Every written name (ignoring ASCII letter case): "Password",
    // "PasswordType", "Base64", "URLEncode" and the attribute names
    // "CKA_..."; other names change nothing.  "PasswordType" takes the
    // user type's names or "0x" and hex digits, else keeps the type.  0, or
    // the template write's failure (19, 2, 6 for an attribute name no one
    // knows).
    int SetProperty(const char* name, const char* value);
    // The bytes of an attribute value text: the number-valued types take
    // "0x" and 8 or 16 hex digits as a native CK_ULONG; "0x" and any other
    // count of hex digits gives those bytes (an odd last digit fills the
    // high half of a byte); any other text is percent-decoded (URLEncode),
    // then Base64-decoded (Base64), else taken as it is.  0, or 19 for a
    // "0x" text with a character that is no hex digit.
    int ValueFromText(CK_ATTRIBUTE_TYPE type, const char* text, std::vector<uint8_t>& bytes);
    // Replaces the template entry of the type or appends one, after the
    // length check of the number types (8 bytes) and the boolean types
    // (1 byte, stored as 0 or 1); 19 when it fails.
    int SetTemplateValue(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> bytes);
    // A "CKA_..." read of the remembered object, or of the one the template
    // names: Base64 (Base64 on), then percent-encoded (URLEncode on), else
    // upper-case hex.  False when there is no such object or value.
    bool GetAttribute(const char* name, std::string& text);

    // ---- The token's own data objects ---------------------------------------------

    // Sets (value not empty) or removes the item in the private or public
    // list and writes the list back; 0, or 6 when the list cannot be
    // written.
    int SetDataItem(bool isPrivate, const char* name, const char* value);
    // The item's value, read afresh from the token; false when missing.
    bool GetDataItem(bool isPrivate, const char* name, std::string& value);
    // "name|value" of the index-th item (the list read on first use and
    // kept until the next write or Clear); false past the end.
    bool GetDataItemByIndex(bool isPrivate, int index, std::string& item);

    // ---- Objects ----------------------------------------------------------------

    // The object slot when its token is present; else the first slot with
    // a token (which becomes the object slot when none was set); 0 when
    // there is no token.
    CK_SLOT_ID GetObjectSlot();
    // Opens a read-write session on the object slot and looks for exactly
    // one object that the template (without its last entry, when asked)
    // describes; a template of one entry or none finds nothing.  0 with the
    // session open for the caller, else 6 (or the session's failure) with
    // no session left open.
    int FindOne(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object, bool withoutLast);
    // Up to *count objects of the template in a new read-write session that
    // stays open for the caller (*count set to those found); on failure the
    // session is closed and the result is 6 or the failing call's code.
    int FindObjects(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* objects, CK_ULONG* count);
    // Creates the object of the template unless it exists already (6).
    int CreateObject();
    // Finds the object of the template and remembers it for reads and
    // updates; the template is emptied.  0 when found, else 6.
    int FindObject();
    // Sets the template on the remembered object; without one, writes the
    // template's CKA_VALUE to the object that the rest of the template
    // describes, or creates the object when there is none.
    int UpdateObject();
    // Forgets the remembered object when it is this one (it was destroyed).
    void ForgetFoundObject(CK_OBJECT_HANDLE object);
    // Logs the session in as the user type: with the protected path (a PIN
    // pad) without a PIN, else with "Password" or, without one, through the
    // PIN dialog for the certificate (DER, may be null).  The PKCS#11 code.
    CK_RV Login(CK_SESSION_HANDLE session, const uint8_t* certificate, uint64_t certificateLength,
                bool protectedPath);

    // Back to the defaults: the remembered session closed, password,
    // template, lists and result freed, object slot 0, user type 1 (the
    // normal user), flags none.
    void Clear();

    // ---- What the engine and its other parts read ---------------------------------

    const std::string& Password() const { return m_objectPassword; }
    CK_USER_TYPE UserType() const { return m_userType; }
    uint32_t ObjectFlags() const { return m_objectFlags; }
    // The template in its order (type and value bytes).
    struct TemplateEntry
    {
        CK_ATTRIBUTE_TYPE type;
        std::vector<uint8_t> value;
    };
    const std::vector<TemplateEntry>& Template() const { return m_template; }

protected:
    // The template as CK_ATTRIBUTEs pointing into the entries (the first
    // count entries).
    std::vector<CK_ATTRIBUTE> Attributes(size_t count);
    // The remembered session closed and forgotten.
    void CloseFoundSession();
    // Reads the attribute with its length asked first; false (traced) when
    // the read fails or the value is longer than kPlgObjectMaxValue.
    bool ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::vector<uint8_t>& value);
    // The cached private (true) or public list, read when missing; null
    // when it cannot be read.
    const char* CachedList(bool isPrivate);
    void DropList(bool isPrivate);

    UiWindow m_objectParent = 0;
    CK_SLOT_ID m_objectSlot = 0;
    uint32_t m_objectFlags = 0;
    std::string m_objectPassword;
    CK_USER_TYPE m_userType = CKU_USER;
    std::vector<TemplateEntry> m_template;
    CK_SESSION_HANDLE m_foundSession = 0;
    CK_OBJECT_HANDLE m_foundObject = 0;
    // Pair lists (client/TokenDataObject.h), malloc blocks; null: not read.
    char* m_privateList = nullptr;
    char* m_publicList = nullptr;
};
