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
    // Definition flag: the TPM manager's work goes through the trace server.
    static constexpr uint32_t kFlagService = 0x100;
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

    // ---- What the card tells -------------------------------------------------------------

    const std::string& ReaderName() const { return m_readerName; }
    const std::string& InstanceId() const { return m_instanceId; }
    const uint8_t* CacheCopy() const { return m_cacheCopy; }
    const CARD_DATA& CardData() const { return m_card; }

protected:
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
