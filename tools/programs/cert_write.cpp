// A small program over the certificate writes of the main library: it binds
// the PKCS#11 module through the client (the configuration named by
// UVN_CONFIG_GLOBAL and uvnconfiglocal) and writes a certificate next to
// its key, imports a PKCS#12 file or an RSA key pair, or deletes a
// certificate, then prints the helper's result.
//
//   cert_write --slot N [--pin P] --write FILE [--label L]
//   cert_write --slot N [--pin P] --pkcs12 FILE [--password P] [--extractable]
//   cert_write --slot N [--pin P] --keypair FILE [--token] [--label L]
//   cert_write --slot N [--pin P] --delete FILE [--with-key]
//
// Without --pin the PIN comes through the main library's PIN logon, and
// without --password the PKCS#12 password through its password prompt (GTK
// windows when a display is present).  Prints "result: 0xN"; a PKCS#12
// import also "certificate: N bytes" for the certificate it made.  Exits
// with 0 when the result is 0, else 1 (2 for a bad command line).
#include "client/CWrapperPkcs11.h"
#include "client/CardWrites.h"
#include "client/CertificateLookup.h"
#include "client/ShowDialogParams.h"
#include "dialogs/CDlgEnterPin.h"
#include "dialogs/CDlgEnterPinEx.h"
#include "dialogs/DlgPinLogon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

struct Options
{
    CK_SLOT_ID slot = 0;
    const char* pin = nullptr;
    std::string action;
    std::string file;
    const char* label = nullptr;
    const char* password = nullptr;
    bool extractable = false;
    bool token = false;
    bool withKey = false;
};

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--extractable")
            options.extractable = true;
        else if (word == "--token")
            options.token = true;
        else if (word == "--with-key")
            options.withKey = true;
        else if (i + 1 >= argc)
            return false;
        else if (word == "--slot")
            options.slot = std::strtoul(argv[++i], nullptr, 0);
        else if (word == "--pin")
            options.pin = argv[++i];
        else if (word == "--label")
            options.label = argv[++i];
        else if (word == "--password")
            options.password = argv[++i];
        else if (word == "--write" || word == "--pkcs12" || word == "--keypair" || word == "--delete")
        {
            if (!options.action.empty())
                return false;
            options.action = word.substr(2);
            options.file = argv[++i];
        }
        else
            return false;
    }
    return !options.action.empty();
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !data->empty();
}

// The certificate and its private key, through the certificate object
// found on the tokens.
CK_RV DeleteWithKey(const Options& options, const std::vector<uint8_t>& der)
{
    CK_SLOT_ID slot = options.slot;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!HelperPkcs11FindCertificateAnySlot(der.data(), der.size(), &slot, &session, &object))
        return CKR_FUNCTION_FAILED;
    WrapperPkcs11().C_CloseSession(session);
    return HelperPkcs11DeleteKeyObjects(0, options.pin, slot, object);
}

CK_RV Run(const Options& options, std::vector<uint8_t>& data)
{
    if (options.action == "write")
        return HelperPkcs11WriteCertificate(0, options.pin, options.slot, data.data(), data.size(),
                                            options.label);
    if (options.action == "pkcs12")
    {
        uint64_t length = data.size();
        const CK_RV rv = HelperPkcs11ImportPkcs12(0, options.pin, options.slot, data.data(), &length,
                                                  options.label, options.password, options.extractable);
        if (rv == CKR_OK)
            std::printf("certificate: %llu bytes\n", static_cast<unsigned long long>(length));
        return rv;
    }
    if (options.action == "keypair")
        return HelperPkcs11ImportKeyPair(0, options.pin, options.slot, options.token, data.data(),
                                         data.size(), options.label);
    if (options.withKey)
        return DeleteWithKey(options, data);
    return HelperPkcs11DeleteCertificate(0, options.pin, options.slot, data.data(), data.size());
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s --slot N [--pin P] (--write FILE [--label L] | --pkcs12 FILE [--password P] "
                     "[--extractable] | --keypair FILE [--token] [--label L] | --delete FILE [--with-key])\n",
                     argv[0]);
        return 2;
    }
    std::vector<uint8_t> data;
    if (!ReadFile(options.file, &data))
    {
        std::fprintf(stderr, "cert_write: cannot read %s\n", options.file.c_str());
        return 1;
    }
    // The PIN logon, its native dialogs and the password prompt, as the main
    // library installs them when it loads.
    DlgInstallNativePinDialogs();
    HelperSetPinLogon(DlgPinLogon);
    HelperSetPasswordPrompt(DlgEnterPassword);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_Initialize(nullptr) != CKR_OK)
    {
        std::fprintf(stderr, "cert_write: the module cannot be initialised\n");
        return 1;
    }
    const CK_RV rv = Run(options, data);
    std::printf("result: 0x%lX\n", static_cast<unsigned long>(rv));
    p11.C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 1;
}
