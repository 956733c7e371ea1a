// A virtual smart card behind its minidriver as one token (a "LoadedToken"
// definition with flag 0x80; the name field is the card's friendly name).
// The object model is CTokenCSP's: each key of a container is a public-key
// object (and, while the user is logged in, a private-key object) with
// CKA_ID = the container name, its certificate a certificate object, the
// data object "Card Serial Number" carries the card identifier as text and
// "UpdateCount" the last content of the card's cache file.
//
// The token finds the reader whose device friendly name equals its name,
// loads the minidriver registered for the card's ATR (platform/Minidriver.h)
// and reads the card's files through the minidriver's function table:
//   /cardcf            6 bytes: version, PIN freshness, container and file
//                      freshness (16-bit little-endian)
//   /mscp/cmapfile     container map, 86-byte records
//   /mscp/kscNN        certificate of the signature key of container NN
//   /mscp/kxcNN        certificate of the key-exchange key of container NN
//   /vexlo/datamask    32-bit little-endian set of the data files in use
//   /vexlo/datNN       one data object in CTokenCSP's encoded form
// Certificate files of 256 bytes and more are stored compressed (01 00,
// the length as 16-bit little-endian, a zlib stream) when that is shorter;
// bare zlib streams and gzip content are read too, always in memory and
// never beyond the caller's capacity.
//
// Trace messages begin "TokenCNG - "; hex dumps of card files "CNG - ".
#pragma once

#include "pkcs11/tokens/CTokenCSP.h"
#include "platform/Minidriver.h"

#include <cstdint>
#include <string>
#include <vector>

class CTokenCNG : public CTokenCSP
{
public:
    // Login states.
    static constexpr uint32_t kNobody = 0;
    static constexpr uint32_t kUser = 1;
    static constexpr uint32_t kOfficer = 2;
    // Definition flags: the TPM manager's work goes through the trace
    // server; the user PIN is kept by the card-data cache service.
    static constexpr uint32_t kFlagService = 0x100;
    static constexpr uint32_t kFlagPinCache = 0x200;
    // The card directories of the container map and certificates, and of
    // the data files.
    static constexpr const char* kMapDirectory = "mscp";
    static constexpr const char* kDataDirectory = "vexlo";
    // Reader names longer than this are never taken ("\\.\" + name + "\"
    // must fit 64 characters).
    static constexpr size_t kReaderNameMax = 59;
    static constexpr size_t kRecordSize = sizeof(CONTAINER_MAP_RECORD);

    explicit CTokenCNG(const char* configName = nullptr);
    ~CTokenCNG() override;

    bool IsMinidriverToken(int paddingKind) override;
    CK_RV LoadObjects() override;
    // The reader name, or "Virtual Smart Card" while no reader is known.
    const char* GetSlotDescription() override;
    CK_RV LoadDefinition(const char* definition, CK_ULONG flags) override;
    // No CryptoAPI provider is used for the card: 0 without connecting.
    CK_RV ConnectProvider() override;
    std::string NameFromBytes(const uint8_t* bytes, size_t length) override;
    // serialNumber from the card identifier (16 blanks with '0' first when
    // no reader is found); false when the card gives no 16-byte identifier.
    bool LoadSerialNumber(bool generate) override;
    // Vendor name and version of the reader as manufacturer and hardware
    // version.
    CK_RV UpdateManufacturer() override;

    // ---- Binding ---------------------------------------------------------------

    virtual bool FindReader();
    virtual bool IdentifyCard(uintptr_t context, const char* reader);
    virtual bool LookupMinidriver(uintptr_t context, const uint8_t* atr, size_t atrLength, char* path,
                                  size_t size);
    virtual bool MatchDeviceName(const char* instanceId);
    virtual bool Connect();
    virtual void Disconnect();
    // 0 for 0; wrong PIN CKR_PIN_INCORRECT, blocked PIN CKR_PIN_LOCKED,
    // anything else CKR_FUNCTION_FAILED.
    virtual CK_RV MapCardError(uint32_t status);

    // ---- Containers ---------------------------------------------------------------

    virtual bool LoadCardContainer(uint32_t index, uint32_t keySpec, const char* name,
                                   CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey,
                                   bool withCertificate);
    virtual bool AddContainerKeyObjects(uint32_t index, uint32_t keySpec, const char* name,
                                        const uint8_t* blob, size_t length, CK_OBJECT_HANDLE* publicKey,
                                        CK_OBJECT_HANDLE* privateKey);
    virtual bool AddContainerCertificate(uint32_t index, uint32_t keySpec, const char* name,
                                         const uint8_t* certificate, size_t length, CK_OBJECT_HANDLE* handle);
    // A copy of the name for key specs below 10, else empty (no object).
    virtual std::string MakeContainerId(uint32_t keySpec, const char* name);
    virtual bool FindContainer(const char* name, uint32_t* index, uint32_t* keySpec);
    virtual bool ReadContainerMap(std::vector<uint8_t>& map);
    virtual bool WriteContainerMap(const std::vector<uint8_t>& map);
    struct ContainerEntry
    {
        uint32_t index = 0;
        uint32_t keySpec = 0;
        uint32_t bits = 0;
        bool valid = false;
        std::string name;
    };
    // The next key of the map from *position on (even positions the
    // key-exchange key of record position / 2, odd ones its signature key;
    // keys of size 0 passed over); false at the end of the records.
    static bool NextContainerEntry(const std::vector<uint8_t>& map, ContainerEntry* entry,
                                   uint32_t* position);
    virtual bool FindFreeContainer(const std::vector<uint8_t>& map, uint32_t* index);
    // False when the name has 40 characters or more.
    static bool SetContainerRecord(std::vector<uint8_t>& map, uint32_t index, const char* name,
                                   uint32_t keySpec, uint32_t bits);
    virtual bool ClearContainerRecord(uint32_t index);
    virtual bool SetContainerFlags(uint32_t index, uint8_t flags);
    // The flag rule of SetContainerFlags on a map in memory.
    static void ApplyContainerFlags(std::vector<uint8_t>& map, uint32_t index, uint8_t flags);

    // stem ("ksc", "kxc", "dat") + the index as two decimal digits.
    static std::string IndexedFileName(const char* stem, uint32_t index);

    // ---- Serial number, data mask ---------------------------------------------------

    static bool SerialToCardIdentifier(const char* text, size_t length, uint8_t identifier[16]);
    static std::string CardIdentifierToSerial(const uint8_t identifier[16]);
    virtual uint32_t ReadDataMask();
    virtual uint32_t WriteDataMask(uint32_t mask);
    virtual bool LoadDataFile(uint32_t index, bool isPrivate, CK_OBJECT_HANDLE* handle);

    // ---- Cache file -------------------------------------------------------------------

    // The 6 bytes of a cache file; false for a file of another size.
    static bool ReadCacheFile(const std::vector<uint8_t>& data, uint8_t file[6]);
    // True when the card's cache file changed since last seen.
    virtual bool CheckCacheFile();
    virtual void UpdateCacheFile(bool pins, bool containers, bool files);
    virtual void UpdateCounterObject();

    // ---- Compression ---------------------------------------------------------------

    virtual bool InitCompression();
    virtual void FreeCompression();
    // In place: the 01 00 form when 256 <= length <= 65535 and the stream is
    // shorter than length - 4.
    virtual bool CompressData(std::vector<uint8_t>& data);
    // In place: the 01 00 form (its stated length within capacity), a bare
    // zlib stream or gzip content, inflated into at most capacity bytes.
    virtual bool DecompressData(std::vector<uint8_t>& data, size_t capacity);

    // ---- Login, PINs, random (CTokenCNGOps.cpp) -------------------------------------------

    // The user (CKU_USER) with CardAuthenticateEx, the security officer
    // (CKU_SO) by the response to a card challenge under the 24-byte
    // administrator key; the PIN status flags follow the attempts left.
    CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
    CK_RV Logout() override;
    bool IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin) override;
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin) override;
    // response: the response to the card challenge that an 8-byte
    // GenerateRandom fetched last.
    CK_RV UnlockPin(const CBuffer& response, const CBuffer& newPin) override;
    // 8 bytes: a card challenge; other lengths: the module's generator.
    CK_RV GenerateRandom(CBuffer& out) override;
    // The RSA mechanisms with the card's key sizes and CKF_HW.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    // A label of "DELETE" deletes the card; any other re-creates it under
    // the token name, with [LoadedToken] InitialPin as user PIN, once the
    // security officer's key has answered a card challenge.
    CK_RV InitToken(const CBuffer& soPin, const CBuffer& label) override;

    // For the security officer a "0x" + 48 hex digits text becomes the 24
    // bytes in place; then it must have 24 bytes.  True for other users.
    virtual bool CheckAdminKey(CK_USER_TYPE user, CBuffer& authenticator);
    // The flags of the role (user: CKF_USER_PIN_*, else CKF_SO_PIN_*) after
    // a PIN check with this result.
    virtual void UpdatePinFlags(CK_RV result, bool user, uint32_t attemptsLeft);
    virtual bool CanCachePin();
    virtual bool LoginFromPinCache();
    virtual void SavePinCache(const CBuffer& pin);
    virtual void ClearPinCache();
    // The 32-byte policy of [uvninit] PinPolicy or [LoadedToken] PinPolicy
    // (hex) when it is sound; pinLength is cut to its maximum.
    virtual bool GetVirtualCardPinPolicy(uint8_t policy[32], size_t* pinLength);

    // ---- Keys, certificates, data objects (CTokenCNGOps.cpp) -----------------------------

    using CTokenCSP::Decrypt;
    using CTokenCSP::Sign;
    CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
               CBuffer& output) override;
    // PKCS#1, or OAEP with the hash and label the engine hands over.
    CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                  CBuffer& output) override;
    CK_RV GenerateKeyPair(CK_MECHANISM_TYPE mechanism, CAttributes& publicPattern,
                          CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey) override;
    CK_RV WriteCertificate(const char* name, const uint8_t* certificate, size_t length,
                           CK_OBJECT_HANDLE* handle) override;
    CK_RV WritePrivateKey(const char* name, uint32_t keySpec, const uint8_t* key, size_t length,
                          CK_OBJECT_HANDLE* handle) override;
    CK_RV WriteDataObject(bool isPrivate, const uint8_t* encoded, size_t length,
                          CK_OBJECT_HANDLE* handle) override;
    CK_RV DeleteCertificate(MyObject& object) override;
    CK_RV DeleteKeyContainer(MyObject& object) override;
    CK_RV DeleteDataObject(MyObject& object) override;
    // Writes the card identifier of a serial text (hex digits, upper case).
    bool SetSerialNumber(const uint8_t* serial, size_t length) override;
    // The PRIVATEKEYBLOB of an encoded RSA key pair (CDerKeyPair): header,
    // RSAPUBKEY "RSA2", modulus and the five CRT values little-endian,
    // without the private exponent; false (CKR_FUNCTION_NOT_SUPPORTED for
    // the caller) when the key does not fit that form.
    static bool BuildPrivateKeyBlob(const uint8_t* encoded, size_t length, std::vector<uint8_t>& blob,
                                    uint32_t* bits);

    // ---- What the card tells -------------------------------------------------------------

    const std::string& ReaderName() const { return m_readerName; }
    const std::string& InstanceId() const { return m_instanceId; }
    const uint8_t* CacheCopy() const { return m_cacheCopy; }
    const CARD_DATA& CardData() const { return m_card; }

protected:
    // The RSA mechanisms the minidriver computes: those of CTokenCSP and
    // OAEP decryption.
    bool ProviderRuns(CK_MECHANISM_TYPE type) override;
    // CreateContainer (key generation or import) and the map record; on a
    // failed map write the new container is deleted again.
    CK_RV CreateCardContainer(const std::string& name, uint32_t keySpec, uint32_t bits, uint32_t flags,
                              uint8_t* keyData, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
    // A challenge from the card; false (traced) when there is none.
    bool GetCardChallenge(std::vector<uint8_t>& challenge);
    // The connection and the map index and key spec of the key's container
    // (else CKR_FUNCTION_FAILED); CKR_DATA_INVALID when the output has less
    // room than the input.
    CK_RV PrepareKeyOperation(CK_OBJECT_HANDLE key, const CBuffer& input, const CBuffer& output,
                              uint32_t* index, uint32_t* keySpec);
    // A card challenge encrypted with the administrator key.
    CK_RV OfficerResponse(const CBuffer& key, std::vector<uint8_t>& response);
    // The challenge encrypted with the key (triple DES, CBC, zero IV).
    CK_RV ChallengeResponse(const std::vector<uint8_t>& challenge, const CBuffer& key,
                            std::vector<uint8_t>& response);
    // The map index and key spec of a key object's container (CKA_ID).
    bool ObjectContainer(MyObject& object, uint32_t* index, uint32_t* keySpec);
    // Token reset after the card changed under it.
    void ResetAfterCardChange();

    // CardReadFile into data (the minidriver's buffer freed); the status.
    uint32_t ReadCardFile(const char* directory, const char* file, std::vector<uint8_t>& data);
    uint32_t WriteCardFile(const char* directory, const char* file, const uint8_t* data, size_t length);
    // Sets the minidriver path and card data of a card found elsewhere
    // (tests without a reader).
    void SetMinidriver(const char* path, const uint8_t* atr, size_t atrLength, const char* cardName);
    // Loads the minidriver of the path and acquires its card context.
    bool AcquireMinidriver();

    std::string m_instanceId;
    std::string m_readerName;
    char m_minidriverPath[260] = {};
    CARD_DATA m_card{};
    std::vector<uint8_t> m_atr;
    std::u16string m_cardName;
    uintptr_t m_pcscContext = 0;
    uintptr_t m_cardHandle = 0;
    void* m_module = nullptr;
    uint32_t m_loginState = kNobody;
    CARD_KEY_SIZES m_keySizes{};
    std::string m_serialText;
    uint8_t m_cacheCopy[6] = {};
    bool m_compressionBound = false;
    bool m_pcscUser = false;
};
