// Tokens over the key providers of the operating system ("loaded tokens"):
// CTokenCSP over a CryptoAPI provider, CTokenCNG (CTokenCNG.h) over a
// smart-card minidriver.  A "LoadedToken" entry of the configuration defines the token:
// "manufacturer, name, provider" before its last comma, the flags number
// after it; CryptoKi gives these tokens the slot ids 97 to 99.
//
// A CTokenCSP shows the RSA key containers of its provider: each container
// N is a public-key object (and, while the user is logged in, a private-key
// object) with CKA_ID N, its certificate a certificate object; a data object
// "Card Serial Number" carries the token's serial number, which is kept in
// the configuration that held the definition.  Signatures, decryptions and
// key pairs are made by the provider; the PIN goes to the provider as its
// PIN parameter and is kept only while logged in (wiped at logout, never
// traced).  Definition flags:
//   0x02  the provider asks for the PIN itself (protected authentication
//         path; an empty PIN logs in)
//   0x04  certificates are kept in the configuration, not on the key
//   0x08  the machine's key sets
//   0x10  an empty-PIN login signs once through the provider
//   0x20  certificates are also published to the user's "MY" store
//   0x40  key generation deletes a container of the same name first
//   0x80  a CTokenCNG (pkcs11/tokens/CTokenCNG.h) in its place
// A definition that does not hold the three fields within their bounds, or
// whose provider is not registered or cannot be opened, fails to open, so no
// slot is made for it.
//
// Trace messages begin "TokenCSP - ".
#pragma once

#include "pkcs11/tokens/CTokenVSC.h"

#include <cstdint>
#include <string>
#include <vector>

class CConfig;
struct CERT_CONTEXT;

// The CryptoAPI handles as platform/WinCrypt.h declares them; that header
// is not included here, as its DWORD is not pcsc-lite's.
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef void* HCERTSTORE;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

class CTokenCSP : public CTokenVSC
{
public:
    // The definition flags of this class.
    static constexpr uint32_t kFlagProtectedPath = 0x02;
    static constexpr uint32_t kFlagConfigCertificates = 0x04;
    static constexpr uint32_t kFlagMachineKeySet = 0x08;
    static constexpr uint32_t kFlagLoginThroughProvider = 0x10;
    static constexpr uint32_t kFlagPublishCertificates = 0x20;
    static constexpr uint32_t kFlagReplaceContainer = 0x40;
    // Vendor attribute of data objects that carries 0x80000001.
    static constexpr CK_ATTRIBUTE_TYPE kDataMarkAttribute = 0x80000001;

    // configName: the configuration that held the definition (the serial
    // number is kept there).
    explicit CTokenCSP(const char* configName = nullptr);
    ~CTokenCSP() override;

    CK_RV Unload() override;
    CK_RV Reinitialize() override;
    bool HasChanged() override;
    // The RSA mechanisms the provider runs through Sign, Decrypt and
    // GenerateKeyPair; the other RSA mechanisms (raw RSA, PSS) get no engine;
    // everything else the plain factory.
    CEngine* CreateEngine(CK_MECHANISM_TYPE type, Session* session) override;
    CK_RV InitToken(const CBuffer& soPin, const CBuffer& label) override;
    CK_RV ResetToken(const CBuffer& pin) override;
    bool IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin) override;
    CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
    CK_RV Logout() override;
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin) override;
    CK_RV CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle) override;
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values) override;
    CK_RV FindObjects(CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count) override;
    using CToken::Decrypt;
    using CToken::Sign;
    CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                  CBuffer& output) override;
    CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
               CBuffer& output) override;
    CK_RV GenerateKeyPair(CK_MECHANISM_TYPE mechanism, CAttributes& publicPattern,
                          CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey) override;
    CK_RV LoadObjects() override;

    // ---- Opening ------------------------------------------------------------

    // Reads [LoadedToken] ContainerPrefix and ShowAllContainers, initialises
    // the token and loads the definition text ("manufacturer, name,
    // provider") with the flags.
    virtual CK_RV Open(CK_SLOT_ID slotId, const char* definition, CK_ULONG flags);
    // The provider name, the slot description CryptoKi shows.
    virtual const char* GetSlotDescription();
    // CKR_FUNCTION_FAILED for a definition without two commas, a field over
    // its bound (manufacturer and name below 32 characters, the model - the
    // name's last word - below 16, the provider below 65), a provider that
    // cannot be connected or a serial number that cannot be had.
    virtual CK_RV LoadDefinition(const char* definition, CK_ULONG flags);
    virtual CK_RV ConnectProvider();
    // The provider's Defaults\Provider entry holds a non-empty "Image Path"
    // (an absolute one must exist); its "Type" becomes the provider type.
    virtual bool CheckProviderRegistration();

    // ---- Objects ------------------------------------------------------------

    struct DataParts;
    // A data object of the parts (its value must not be empty), with the
    // storage index (all bits set: none) as 0xFFFF0004.
    virtual bool AddDataObject(bool isPrivate, const DataParts& parts, CK_OBJECT_HANDLE* handle,
                               CK_ULONG storageIndex);
    virtual bool AddEncodedDataObject(bool isPrivate, const uint8_t* encoded, size_t length,
                                      CK_OBJECT_HANDLE* handle, CK_ULONG storageIndex);
    virtual bool AddInfoObject(const char* label, const uint8_t* value, size_t length,
                               CK_OBJECT_HANDLE* handle);
    virtual bool LoadContainer(const char* name, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey,
                               bool withCertificate);
    virtual bool AddKeyObjects(const char* name, const uint8_t* blob, size_t length,
                               CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey);
    virtual bool AddCertificateObject(const char* name, const uint8_t* certificate, size_t length,
                                      CK_OBJECT_HANDLE* handle);
    virtual CK_RV WriteCertificate(const char* name, const uint8_t* certificate, size_t length,
                                   CK_OBJECT_HANDLE* handle);
    virtual CK_RV WritePrivateKey(const char* name, uint32_t keySpec, const uint8_t* key, size_t length,
                                  CK_OBJECT_HANDLE* handle);
    virtual CK_RV WriteDataObject(bool isPrivate, const uint8_t* encoded, size_t length,
                                  CK_OBJECT_HANDLE* handle);
    virtual CK_RV DeleteCertificate(MyObject& object);
    virtual CK_RV DeleteKeyContainer(MyObject& object);
    virtual CK_RV DeleteDataObject(MyObject& object);
    // The bytes as text when each lies in 0x20..0x7F; empty otherwise.
    virtual std::string NameFromBytes(const uint8_t* bytes, size_t length);
    // The container of an object: its CKA_ID, for a data object its
    // CKA_VALUE (none for the serial-number object); empty when none.
    virtual std::string GetObjectContainer(CK_OBJECT_HANDLE handle);
    virtual std::string ContainerNameFromTemplate(const CAttributes& pattern);
    // The container name of a new key pair's template: CKR_HOST_MEMORY
    // when it cannot be made, CKR_ATTRIBUTE_VALUE_INVALID when taken.
    virtual CK_RV NewContainerName(const CAttributes& pattern, std::string& name);
    virtual bool HasContainer(const std::string& name);
    // 36 characters: module version, hardware version, UTC date and time,
    // six zeros, '-'-separated like a GUID.
    virtual std::string GenerateContainerName();
    virtual bool GetKeySpecFromTemplate(const CAttributes& pattern, uint32_t* keySpec, CK_ULONG* bits);
    virtual bool IsKeyExchangeSpec(uint32_t keySpec);
    virtual uint32_t HashAlgorithmFromLength(size_t length);
    virtual size_t HashLength(uint32_t algorithm);
    virtual uint32_t AdjustAcquireFlags(uint32_t flags);

    // ---- Serial number, provider contexts, configuration --------------------

    virtual bool LoadSerialNumber(bool generate);
    virtual bool SetSerialNumber(const uint8_t* serial, size_t length);
    virtual bool AcquireContext(HCRYPTPROV* context, const char* container, uint32_t flags);
    virtual void ReleaseContext(HCRYPTPROV context);
    virtual bool OpenDefinitionConfig(CConfig& config);
    virtual void CloseDefinitionConfig(CConfig& config);
    // Token name, "|" text (when not empty), "|" key spec name (when given),
    // with the characters a configuration file's data name cannot hold
    // written as "%XX"; empty without a token name.
    virtual std::string MakeStoreKey(const char* text, uint32_t keySpec);

    // ---- Certificates kept in the configuration or published -----------------

    virtual bool SaveStoredCertificate(const char* name, const uint8_t* certificate, size_t length);
    virtual bool LoadStoredCertificate(const char* name, std::vector<uint8_t>& certificate);
    virtual bool FindStoredCertificateInProfiles(const std::string& entry, std::vector<uint8_t>& certificate);
    virtual void RemoveStoredCertificate(const std::string& name, const uint8_t* certificate, size_t length);
    virtual HCERTSTORE OpenCertificateStore();
    virtual void CloseCertificateStore(HCERTSTORE store);
    virtual void PublishCertificate(const char* name, const uint8_t* certificate, size_t length);
    virtual void UnpublishCertificate(const uint8_t* certificate, size_t length);
    virtual void UnpublishAllCertificates();
    virtual bool SetCertificateProperties(PCCERT_CONTEXT context, const char* name,
                                          const std::string& friendly);
    virtual CK_RV LoginThroughProvider();
    // The display name of the certificate ([Pkcs11] FriendlyName template)
    // with " - " and the token name; false when empty.
    virtual bool GetCertificateLabel(const uint8_t* certificate, size_t length, std::string& label);

    // ---- Encoded data objects -------------------------------------------------

    // SEQUENCE { [0x80] application, [0x81] label, [0x82] object id,
    // OCTET STRING value }; the value must not be empty.
    static bool EncodeDataObject(const uint8_t* application, size_t applicationLength, const uint8_t* label,
                                 size_t labelLength, const uint8_t* objectId, size_t objectIdLength,
                                 const uint8_t* value, size_t valueLength, std::vector<uint8_t>& encoded);
    struct DataParts
    {
        const uint8_t* application = nullptr;
        size_t applicationLength = 0;
        const uint8_t* label = nullptr;
        size_t labelLength = 0;
        const uint8_t* objectId = nullptr;
        size_t objectIdLength = 0;
        const uint8_t* value = nullptr;
        size_t valueLength = 0;
    };
    // True when a value was found; the parts point into the input.
    static bool DecodeDataObject(const uint8_t* encoded, size_t length, DataParts& parts);

    uint32_t Flags() const { return m_flags; }
    const std::string& TokenName() const { return m_tokenName; }

protected:
    // The RSA mechanisms the provider computes (listed and given an
    // engine): PKCS#1 v1.5 signatures and decryption, key generation.
    virtual bool ProviderRuns(CK_MECHANISM_TYPE type);
    // The signing and decrypting steps on the key's container.
    CK_RV OpenContainerKey(const std::string& container, HCRYPTPROV* context, HCRYPTKEY* key);

    std::string m_configName;
    std::string m_tokenName;
    uint32_t m_flags = 0;
    uint64_t m_providerVersion = 0;
    uint32_t m_providerType = 0;
    uint32_t m_keySpec = 0;
    uint32_t m_pinParameter = 0;
    CBuffer m_loginPin;
    char m_providerName[65] = {};
    char m_containerPrefix[65] = {};
    bool m_showAllContainers = false;
    CK_OBJECT_HANDLE m_defaultObject = 0;
    HCRYPTPROV m_provider = 0;
};

// The name of a key spec or CryptoAPI algorithm id ("AT_KEYEXCHANGE",
// "CALG_SHA1", ...), else "0x%.4X" of the value written into the caller's
// buffer.
const char* TokenCspAlgorithmName(uint32_t value, char* buffer, size_t size);

// A PUBLICKEYBLOB of an RSA key: BLOBHEADER (type 6), RSAPUBKEY ("RSA1"),
// bit length / 8 bytes of little-endian modulus.  The modulus and the
// exponent come out big-endian, the exponent without leading zeros.
bool DecodePublicKeyBlob(const uint8_t* blob, size_t length, std::vector<uint8_t>& modulus,
                         std::vector<uint8_t>& exponent, uint32_t* bits);
