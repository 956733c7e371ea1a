// The enrolment part of the engine: a page describes one or more keys and
// a certificate request by properties, invokes "GenerateKey" or
// "CreateRequest", and reads the request ("Request") or the public keys
// ("KeyData<n>") to send them to its CA.  Keys are made on the active
// slot's token through the process-wide PKCS#11 client, or, with "CSP"
// set, in a new key container of that CryptoAPI provider.  The requests
// are PKCS#10 requests signed with the new keys, handed out one after the
// other or inside one CMC full PKI request with a one-time password.
//
// Properties are set through SetProperty in a fixed first-match order; the
// key properties carry a position number ("KeySize2" is the second key;
// none or 0 is the first) and naming a position beyond the list extends it
// with empty records.  The flag word is the part's own (Base64, URLEncode,
// Exportable, Time, Session, Remove), switched by the engine's flag names.
//
// The token, certificate, key and location-data operations put what the
// CA made on the active slot's token (soft tokens, certificates, PKCS#12
// files, keys) or take it off, and exchange request and response files in
// locations the configuration names ("section;key" of a "file://" value).
//
// Every entry comes from the engine under its lock.  Trace lines use the
// component word "PlgRegUtil".
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/Ui.h"

#include <cstdint>
#include <string>
#include <vector>

class CDerPkcs10;

// The enrolment part's value for "no active slot" (0 counts as none too).
constexpr uint64_t kPlgRegNoSlot = 0xFFFFFFFF;

// Bits of the enrolment part's flag word (the engine's flag names).
constexpr uint64_t kPlgRegFlagBase64 = 0x2;
constexpr uint64_t kPlgRegFlagURLEncode = 0x4;
constexpr uint64_t kPlgRegFlagExportable = 0x80;
constexpr uint64_t kPlgRegFlagRemove = 0x10000;
constexpr uint64_t kPlgRegFlagTime = 0x20000;
constexpr uint64_t kPlgRegFlagSession = 0x200000;
constexpr uint64_t kPlgRegDefaultFlags = kPlgRegFlagBase64 | kPlgRegFlagExportable;

// Request types ("RequestType").
constexpr int32_t kPlgRequestPkcs10 = 0;
constexpr int32_t kPlgRequestCmc = 1;

// Most key records and request infos a page may name: a position beyond
// is refused like one that cannot be allocated.
constexpr uint32_t kPlgRegMaxPositions = 256;

// The calls of the CryptoAPI path.  The provider behind them is not on
// this platform yet: the defaults find no provider type for any name, so
// the path fails as for a provider that is not registered.  Tests replace
// them with a provider of their own.
struct PlgRegCspCalls
{
    // The provider type registered for the name; 0 when none is.
    uint32_t (*getProviderType)(const char* provider);
    // Makes a new container with a key of the key spec (the provider's
    // default size); the PIN, when given, is set as the key spec's PIN.
    bool (*generateKey)(const char* provider, uint32_t type, const char* container, uint32_t keySpec,
                        const char* pin);
    // The SubjectPublicKeyInfo of the container's key; 0 or 6.
    int (*getPublicKey)(const char* provider, uint32_t type, uint32_t keySpec, const char* container,
                        std::vector<uint8_t>& publicKeyInfo);
    // The data hashed with the ALG_ID and signed with the container's key
    // (little-endian, as CryptSignHash gives it); 0 or 6.
    int (*signHash)(const char* provider, const char* pin, uint32_t keySpec, const char* container,
                    uint32_t hashAlgorithm, const uint8_t* data, size_t length,
                    std::vector<uint8_t>& signature);
};

class CPlgRegUtil
{
public:
    // One key to generate or reuse.
    struct KeyRecord
    {
        std::vector<uint8_t> id;       // "KeyId": CKA_ID of the new or reused key
        uint32_t usage = 0;            // "KeyUsage": X.509 key-usage bits, 0 = default
        uint32_t size = 0;             // "KeySize": RSA modulus bits, 0 = 1024
        std::string label;             // "KeyLabel": CKA_LABEL
        bool reuse = false;            // "KeyReuse": find the pair by its id
        std::vector<uint8_t> exponent; // "PubKey": RSA public exponent, none = 65537
        std::vector<uint8_t> curve;    // "KeyCurve": OBJECT IDENTIFIER element; set = EC key
        std::vector<uint8_t> request;  // this key's PKCS#10
        std::vector<uint8_t> publicKeyInfo;
    };
    // One attribute of the requests: its OID text and DER value.
    struct RequestInfo
    {
        std::string oid;
        std::vector<uint8_t> value;
    };

    CPlgRegUtil();
    virtual ~CPlgRegUtil();

    CPlgRegUtil(const CPlgRegUtil&) = delete;
    CPlgRegUtil& operator=(const CPlgRegUtil&) = delete;

    // ---- The operation table, in its stored order ------------------------------

    // The password against the page's PIN rules: 0 or 0xA1 (none set: 0).
    virtual int ValidatePassword();
    // A soft token of the token label, registered from the token data (or
    // the location file) or made anew; its slot becomes the active one.
    virtual int CreateToken();
    // The active slot's soft token; refused below slot 100.
    virtual int DeleteToken();
    // With a CSP name set: CreateRequestCsp, else CreateRequestPkcs11.
    virtual int CreateRequest();
    // Keys on the active slot (made or reused), one PKCS#10 each signed on
    // the token, then the request package.  0, 6, 2, 19 or the token's code.
    virtual int CreateRequestPkcs11();
    // Keys in new containers of the CSP, one PKCS#10 each, then the
    // package.  0, 6 or 2.
    virtual int CreateRequestCsp();
    virtual int WriteCertificateValue(const uint8_t* der, uint64_t length);
    virtual int WriteCertificate();
    virtual int DeleteCertificateValue(const uint8_t* der, uint64_t length);
    virtual int DeleteCertificate();
    // The listed key pairs on the active slot, without a request; each
    // record's public key info read back.  0, 6 or the token's code.
    virtual int GenerateKey();
    virtual int WriteKeyValue(const uint8_t* der, uint64_t length);
    virtual int WriteKey();
    virtual int DeleteKey();
    virtual int SetLocationData();
    virtual int GetLocationData();
    // The engine's flag table (CPlg::GetFlagByName).
    virtual bool GetFlagByName(const char* name, const char* value, uint32_t* bit, bool* on) = 0;
    virtual bool LocationToPath(std::string& path);
    // The record of a position text (none or 0: the first), the list
    // extended when needed; null when the position cannot be had.
    virtual KeyRecord* KeyPosition(const char* number);
    virtual RequestInfo* RequestInfoPosition(const char* number);
    virtual void SetKeyId(const char* number, const char* value);
    virtual void SetKeyLabel(const char* number, const char* value);
    virtual void SetKeySize(const char* number, const char* value);
    virtual void SetKeyUsage(const char* number, const char* value);
    virtual void SetKeyReuse(const char* number, const char* value);
    virtual void SetPublicExponent(const char* number, const char* value);
    virtual void SetKeyCurve(const char* number, const char* value);
    // "KeyData<n>": the public key info of that key, Base64 with the flag
    // Base64, else percent-encoded; kept as the result text.  A position
    // beyond the list extends it and gives "".
    virtual bool GetKeyData(const char* number, std::string& text);
    // "RequestInfo<n>" = "OID;hex": the value converted to UTF-8 and set.
    virtual void SetRequestInfoText(const char* number, const char* value);
    // The OID and DER value at the position; false (nothing set) for an
    // OID present at any position already.
    virtual bool SetRequestInfo(const char* number, const char* oid, const std::vector<uint8_t>& value);
    // As the user with the password, or through the PIN dialog when none
    // is set; the password is wiped after the login.
    virtual CK_RV LoginSession(CK_SESSION_HANDLE session);
    virtual CK_RV GenerateRsaKeyPair(CK_SESSION_HANDLE session, bool token, const std::vector<uint8_t>& id,
                                     uint32_t size, uint32_t usage, const std::string& label,
                                     const std::vector<uint8_t>& exponent, CK_OBJECT_HANDLE* publicKey,
                                     CK_OBJECT_HANDLE* privateKey);
    virtual CK_RV GenerateEcKeyPair(CK_SESSION_HANDLE session, bool token, const std::vector<uint8_t>& id,
                                    uint32_t usage, const std::string& label,
                                    const std::vector<uint8_t>& curve, CK_OBJECT_HANDLE* publicKey,
                                    CK_OBJECT_HANDLE* privateKey);
    // The one token private key with the id and the public key with the
    // same id; 6 when either is missing.
    virtual CK_RV FindKeyPair(CK_SESSION_HANDLE session, const std::vector<uint8_t>& id,
                              CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
    // The SubjectPublicKeyInfo of a token public key and the request
    // mechanism for its type.
    virtual CK_RV GetPublicKeyInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                   CK_MECHANISM_TYPE* mechanism, std::vector<uint8_t>& der);
    // The mechanism of the "Algorithm" OID when it fits the key type (RSA:
    // PKCS#1 v1.5 with SHA-1/224/256/384/512 or PSS with SHA-1/256/384/512;
    // EC: ECDSA with SHA-1/224/256/384/512), else SHA-256 with the key's
    // scheme; 0 for other key types.
    virtual CK_MECHANISM_TYPE ChooseRequestMechanism(CK_KEY_TYPE keyType);
    // The hash ALG_ID of the "Algorithm" OID for the CSP path (MD5, SHA-1,
    // SHA-256/384/512; none set: SHA-1) and the request's signature OID; 0
    // when the algorithm names another hash.
    virtual uint32_t ChooseCspAlgorithm(const char** signatureOid);
    // The requests of the key records as the request type says, encoded
    // by the flags into the result text.  0, 6 or 2.
    virtual int BuildRequestPackage();
    virtual int CreateCspPkcs10(const char* container, uint32_t keySpec, KeyRecord& record);
    virtual int CreatePkcs11Pkcs10(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                   CK_OBJECT_HANDLE privateKey, KeyRecord& record);
    virtual int WritePkcs12(const uint8_t* pfx, uint64_t length);
    virtual bool GetCertificateValue(std::vector<uint8_t>& der);
    virtual bool ReadLocationText(std::string& text);
    virtual bool ReadFileText(const char* path, std::string& text);
    // A label value: at most 255 characters (a longer one gives ""), every
    // ';' a blank.
    virtual void SetLabel(std::string& label, const char* value);
    // The engine's CPlg::BlankSemicolons.
    virtual void BlankSemicolons(char* text) = 0;
    // Appends the request infos of the user, the template and the subject
    // alternative name (each only when it stays below 128 bytes and its
    // OID is not there yet).
    virtual void AddEnrolmentAttributes();
    // Called after each token request is made; does nothing.
    virtual void RequestHook(KeyRecord& record);

    // ---- The engine's entries ------------------------------------------------------

    // A property write the engine hands on (see the top of this file);
    // names the part does not know are ignored.
    void SetProperty(const char* name, const char* value);
    // Back to the defaults of Clear; the renew mode stays.
    void ClearRegUtil();
    // The owner window of the PIN dialogs.
    void SetRegParentWnd(UiWindow window) { m_regParent = window; }
    // "Request" and "Response": the result text; false when there is none.
    bool GetResultText(std::string& text) const;

    // The CryptoAPI calls (null: the platform's, which know no provider).
    static void SetCspCallsForTests(const PlgRegCspCalls* calls);

    // Read by tests and by the parts that follow.
    const std::vector<KeyRecord>& Keys() const { return m_keys; }
    const std::vector<RequestInfo>& RequestInfos() const { return m_requestInfos; }
    uint64_t RegFlags() const { return m_regFlags; }

protected:
    // Generates one record's pair (EC with a curve, else RSA) with the
    // defaults filled in.
    CK_RV GenerateRecordKeyPair(CK_SESSION_HANDLE session, KeyRecord& record, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey);
    // C_GenerateKeyPair with the templates; a pair the token gave no CKA_ID
    // is named by its public value (the attribute given).
    CK_RV GenerateNamedPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, CK_ATTRIBUTE* pub,
                            CK_ULONG pubCount, CK_ATTRIBUTE* priv, CK_ULONG privCount,
                            CK_ATTRIBUTE_TYPE value, CK_OBJECT_HANDLE* publicKey,
                            CK_OBJECT_HANDLE* privateKey);
    // A new CKA_ID from the value (SHA-1, first 8 bytes) set on both keys;
    // both are destroyed when that fails.
    CK_RV SetNewKeyId(CK_SESSION_HANDLE session, const uint8_t* value, uint64_t length,
                      CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey);
    // The key usage a record gets when it has none.
    uint32_t DefaultKeyUsage() const;
    // With key records: a read-write session on the active slot (left open
    // for the caller) logged in.  6 without records or a session (*session
    // 0 then), else the login's result.
    CK_RV StartKeySession(CK_SESSION_HANDLE* session);
    // Opens a read-write session on the active slot; 0 when none opens.
    CK_SESSION_HANDLE OpenRegSession();
    // Signs the request info on the token and completes the request.
    int SignPkcs11Request(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey, CK_MECHANISM_TYPE mechanism,
                          CDerPkcs10& request, KeyRecord& record);
    // Adds the request infos, the key usage and the signing time to the
    // request; 0 or 6.
    int AddRequestAttributes(CDerPkcs10& request, const KeyRecord& record);
    void WipePassword();
    // The active slot (none: 0) and the password as PIN (none: null, the
    // PIN dialog then asks).
    uint64_t RegSlot() const;
    // True when a certificate of exactly these bytes is on the active
    // slot's token.
    bool CertificateOnActiveToken(const uint8_t* der, uint64_t length);
    const char* RegPin() const;

    UiWindow m_regParent = 0;
    uint64_t m_regFlags = kPlgRegDefaultFlags;
    int32_t m_requestType = kPlgRequestPkcs10;
    uint64_t m_regActiveSlot = 0;
    std::string m_regAlgorithm;
    std::string m_oneTimePassword;
    std::string m_tokenLabel;
    int32_t m_renewMode = 1;
    std::string m_certificateLabel;
    std::string m_user;
    std::string m_subject;
    std::string m_subjectAltName;
    std::string m_template;
    std::string m_regPassword;
    std::string m_importPassword;
    std::string m_regCertificate;
    std::string m_location;
    std::string m_fileType;
    int32_t m_passwordMinLength = -1;
    int32_t m_passwordMaxLength = -1;
    int32_t m_passwordType = -1;
    std::vector<KeyRecord> m_keys;
    std::vector<RequestInfo> m_requestInfos;
    std::string m_csp;
    std::string m_resultText;
    std::string m_tokenData;
};
