// The built module (build/bin/uvnp11.so) bound through the process-wide
// PKCS#11 client for the dialog tests: a private configuration (global and
// local file, data folders and the user's low folder in a temp folder)
// whose local file registers the test's soft tokens, and helpers that put
// certificates and their public keys on a token as an application does.
#pragma once

#include "client/CWrapperPkcs11.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dialogtest
{

using Bytes = std::vector<uint8_t>;

// The user PIN of a new soft token.
inline const char kSoftTokenPin[] = "135790";
// The slot of the first registered soft token.
constexpr CK_SLOT_ID kFirstSoftSlot = 100;
// No reader detection: the module knows no reader.
inline const char kNoReaders[] = "[SmartCardReader]\nDetect=0\n";

class DialogModule
{
public:
    explicit DialogModule(const std::string& readers = kNoReaders)
    {
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
        m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
        m_environment.Set("UVN_REGISTRY", m_folder / "registry");
        m_environment.Set("XDG_CONFIG_HOME", m_folder / "config");
        m_environment.Set("XDG_DATA_HOME", m_folder / "data");
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        m_environment.Set("UVN_FOLDER_LOCAL_APPDATA_LOW", m_folder / "low");
        Global(readers);
        SoftTokens({});
    }
    ~DialogModule() { Stop(); }
    DialogModule(const DialogModule&) = delete;
    DialogModule& operator=(const DialogModule&) = delete;

    static std::string ModulePath() { return std::string(UVN_BIN_DIR) + "/uvnp11.so"; }

    // The global file: the module and the reader settings, then more.
    void Global(const std::string& readers, const std::string& more = "") const
    {
        Write("global.cfg",
              "[Pkcs11]\nLibrary=" + ModulePath() + "\nWaitForSmartCardService=0\n" + readers + more);
    }
    // Registers the soft-token files of the folder at positions 1, 2, ...
    // (the module reads the list again at C_Reinitialize).
    void SoftTokens(const std::vector<std::string>& names) const
    {
        std::string text = "[SoftToken]\n";
        for (size_t i = 0; i < names.size(); ++i)
            text += std::to_string(i + 1) + "=" + Path(names[i]) + "\n";
        Write("local.cfg", text);
    }
    std::string Path(const std::string& name) const { return m_folder / name; }
    ScopedEnvironment& Environment() { return m_environment; }

    bool Start()
    {
        m_started = WrapperPkcs11().C_Initialize(nullptr) == CKR_OK;
        return m_started;
    }
    void Stop()
    {
        if (!m_started)
            return;
        WrapperPkcs11().C_Finalize(nullptr);
        WrapperPkcs11().Release();
        m_started = false;
    }

    // A token certificate object (CKA_ID id) and, with a key, the token
    // public key object of the same id (P-256 keys).
    static bool AddCertificate(CK_SLOT_ID slot, const Bytes& der, uint8_t id, EVP_PKEY* publicKey = nullptr)
    {
        CWrapperPkcs11& client = WrapperPkcs11();
        CK_SESSION_HANDLE session = 0;
        if (client.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK)
            return false;
        const CK_RV login = client.C_Login(
            session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoftTokenPin)),
            std::strlen(kSoftTokenPin));
        bool ok = login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE certificate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_ID, &id, 1},
                                      {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}};
        CK_OBJECT_HANDLE object = 0;
        ok = ok && client.C_CreateObject(session, certificate, 5, &object) == CKR_OK;
        if (ok && publicKey)
        {
            uint8_t point[133];
            size_t pointLength = 0;
            ok = EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                                 &pointLength) == 1 &&
                 pointLength < 128;
            Bytes encodedPoint = {0x04, uint8_t(pointLength)};
            encodedPoint.insert(encodedPoint.end(), point, point + pointLength);
            static const uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
            CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
            CK_KEY_TYPE ec = CKK_EC;
            CK_ATTRIBUTE key[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                  {CKA_KEY_TYPE, &ec, sizeof ec},
                                  {CKA_TOKEN, &yes, sizeof yes},
                                  {CKA_ID, &id, 1},
                                  {CKA_EC_PARAMS, const_cast<uint8_t*>(kP256), sizeof kP256},
                                  {CKA_EC_POINT, encodedPoint.data(), encodedPoint.size()}};
            ok = ok && client.C_CreateObject(session, key, 6, &object) == CKR_OK;
        }
        client.C_CloseSession(session);
        return ok;
    }

private:
    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream(m_folder / name, std::ios::binary | std::ios::trunc) << text;
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    bool m_started = false;
};

} // namespace dialogtest
