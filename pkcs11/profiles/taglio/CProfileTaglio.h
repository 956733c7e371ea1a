// The profile of Taglio cards (profile id 10): the applet's minidriver
// files as a PKCS#11 token.  "cardid" gives the serial, "cardcf" the
// update counter, "mscp\cmapfile" up to 16 containers with one RSA key
// each (signature or key exchange) and the certificate files
// "mscp\kscNN"/"mscp\kxcNN"; the custom data files "mscp\uvnNN" with
// their info file "mscp\uvninfo" hold PKCS#11 data objects.  One user PIN
// and the security officer key; no token initialisation.
//
// A CKA_ID is kept in the container name in the Taglio scheme of
// MinidriverFiles.h (ASCII as it stands, anything else as "0x" and hex).
// A reset deletes every data file, certificate and key it can, and
// returns the first failure of a deletion rather than 0.
// Trace lines begin "ProfileTaglio - ".
#pragma once

#include "pkcs11/cards/taglio/CCardTaglio.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/MinidriverFiles.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kTaglioContainers = 16;

class CProfileTaglio : public CProfile
{
public:
    CProfileTaglio(CCardTaglio* card, CCache* cache);
    ~CProfileTaglio() override;

    CK_RV Initialize() override;
    CK_RV Refresh() override;
    CK_RV InitToken(PinRecord* soPin, const ProfileBytes* label) override;
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    CK_RV GetManufacturerId(char* field, uint64_t width) override;
    CK_RV GetSerialNumberPadded(char* field, uint64_t width) override;
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SetSerialNumber(const uint8_t* data, uint64_t length, PinRecord* pin) override;
    CK_RV SetTokenLabel(const uint8_t* label, uint64_t length, PinRecord* pin) override;
    bool CheckUpdateCounter() override;
    uint32_t IncrementUpdateCounter(PinRecord* pin, bool flag) override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override;
    CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord* pin) override;
    CK_RV LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                         uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;
    CK_RV CreatePrivateKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                           CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path) override;
    CK_RV CreateCertificate(uint64_t certificateType, const ProfileBytes* label, const ProfileBytes* id,
                            const ProfileBytes* value, uint64_t flags, PinRecord* pin,
                            CardPath* path) override;
    CK_RV CreateDataObject(uint64_t cardId, const ProfileBytes* label, const ProfileBytes* application,
                           const ProfileBytes* objectId, const ProfileBytes* value, uint64_t flags,
                           PinRecord* pin, CardPath* path) override;
    CK_RV DestroyPrivateKey(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyPublicKey(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyCertificate(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyDataObject(CardPath* path, PinRecord* pin) override;
    CK_RV SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                   PinRecord* pin) override;
    CK_RV SetLabel(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                   PinRecord* pin) override;
    CK_RV SetId(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                PinRecord* pin) override;
    CK_RV GenerateKeyPair(uint64_t keyType, const ProfileBytes* id, const ProfileBytes* publicLabel,
                          const ProfileBytes* privateLabel, uint64_t publicFlags, uint64_t privateFlags,
                          PinRecord* pin, CardKeyRecord* key, CardPath* publicPath,
                          CardPath* privatePath) override;
    CK_RV ResetToken(PinRecord* pin) override;

    // ---- Card files --------------------------------------------------------------
    // The card state again: properties 0 and 1 (tag 84: the containers,
    // at most 16) and the container map; custom data on next use.
    CK_RV LoadInformation();
    CK_RV LoadContainerMap();
    // Writes the records in use (the file never shrinks) and reads the map
    // again.
    CK_RV WriteContainerMap(PinRecord* pin);
    CK_RV WriteCacheFile(const uint8_t* value, uint64_t length, PinRecord* pin);
    CK_RV BumpCacheFreshness(bool containers, bool files, bool pins, PinRecord* pin, uint32_t* counter);
    uint32_t ReadUpdateCounter();
    CK_RV LoadCustomData();
    CK_RV WriteCustomDataInfo(PinRecord* pin);
    // WriteObjectData; when that fails the file is (re)created with the
    // access of a private or public, user or SO file.
    CK_RV WriteProfileFile(CardPath* path, bool isPrivate, bool user, const CardSpan* data, PinRecord* pin);
    // "Smart Card Minidriver VFS" objects of this product belong to the
    // user whoever writes them.
    static bool IsAlwaysUserObject(const ProfileBytes* application, const ProfileBytes* label);

    CCardTaglio* taglio;
    uint64_t containerCount = 0;
    std::vector<ContainerMapRecord> containers;
    CustomDataInfo customData;
    bool customDataLoaded = false;

private:
    void DropCached(CardPath* path);
    // The container whose record holds a key named name; -1 when none.
    int FindContainer(const std::string& name) const;
    CK_RV NextContainer(uint64_t* counter, size_t* index, uint8_t* keySpec);
    CustomDataEntry* FindEntry(const CardPath* path, size_t* index = nullptr);
    std::string m_serial;
    std::string m_label;
    std::string m_manufacturer;
    std::vector<uint8_t> m_id;
};

CProfile* MakeProfileTaglio(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                            uint32_t variant);
