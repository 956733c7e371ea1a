// The token of a registered key-store file whose extension is not the
// soft-token extension: a local key store of the platform outside the
// token file.  This system has no such key store, so the token is always
// write-protected, its user login always fails, and every key, certificate
// and PKCS#12 write, signature, decryption and key-pair generation reports
// "NOT IMPLEMENTED".  It offers a stable slot with a label, a serial number
// (from the SHA-1 of the path) and a token-info object held in memory, and
// the PIN-policy checks of the file token.
//
// Trace messages begin "TokenLocal - " (the object loading "LocalToken - ").
#pragma once

#include "pkcs11/tokens/CTokenVSC.h"

class CTokenLocal : public CTokenVSC
{
public:
    CTokenLocal() = default;
    ~CTokenLocal() override;

    CK_RV Unload() override;
    // The file token's reading while the file is present; 0xE0 once gone.
    CK_RV Reinitialize() override;
    // The RSA mechanisms go through the token's Sign, Decrypt and
    // GenerateKeyPair; every other one to the plain factory.
    CEngine* CreateEngine(CK_MECHANISM_TYPE type, Session* session) override;
    // The token has no PIN that could authorise a reset: refused with
    // CKR_PIN_INCORRECT, nothing deleted.
    CK_RV InitToken(const CBuffer& soPin, const CBuffer& label) override;
    bool HasChanged() override;
    bool IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin) override;
    // CKU_USER: CKR_PIN_INCORRECT whatever the PIN; others 0x103.
    CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
    CK_RV Logout() override;
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin) override;
    CK_RV CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle) override;
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values) override;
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
    CK_RV Load(CK_SLOT_ID slotId, const char* path) override;
    CK_RV LoadTokenInfo() override;

    // False only when the path holds a folder and the file does not exist.
    bool IsFilePresent() const;
    // The store holds an object of that handle.
    bool FindKeyObject(CK_OBJECT_HANDLE key);

protected:
    // The token-info object, in memory only.
    CK_RV AddObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle) override;

    uint64_t m_localHandle = 0;
    CBuffer m_keptPin;
    char m_environment[16] = {};
    uint32_t m_environmentVersion = 0;
};
