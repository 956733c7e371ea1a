// A program of ours that encrypts files to recipient certificates and opens
// such messages with a token key, as the main library's components do:
// Pkcs7Encrypt and Pkcs7Decrypt over the module, the PIN through the main
// library's PIN logon.  The configuration comes from UVN_CONFIG_GLOBAL and
// uvnconfiglocal.
//
//   cms_envelope --encrypt --cipher OID [--keyenc OID] [--append]
//                --to CERT [--to CERT ...] --in FILE --out MESSAGE
//   cms_envelope --decrypt --in MESSAGE --out FILE [--cert CERT]
//                [--pin PIN | --simulate]
//   cms_envelope --count MESSAGE
//   cms_envelope --list MESSAGE [--base64]
//
// Certificates are PEM or DER files.  With --simulate the PIN is read from
// the standard input (one line) and stored as the simulated PIN of the
// given certificate, or of every recipient certificate the message lists,
// so that the PIN logon finds it with no window; without --pin or
// --simulate the PIN logon asks as it would for any component (a dialog
// when a display is present).  --encrypt and --decrypt print "result: 0xN";
// --count prints "count: N"; --list prints the certificate list text.
// Exits with 0 when the work succeeded, 1 otherwise.
#include "ProgramSupport.h"
#include "client/CWrapperPkcs11.h"
#include "client/Pkcs7Enveloped.h"
#include "client/ShowDialogParams.h"
#include "der/x509/CCertificate.h"
#include "dialogs/CDlgEnterPinEx.h"
#include "dialogs/DlgPinLogon.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/util/SecureWipe.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace
{

using namespace program;

struct Options
{
    std::string action;
    std::string cipher;
    std::string keyEncryption;
    bool append = false;
    std::vector<std::string> to;
    std::string in;
    std::string out;
    std::string certificate;
    std::string pin;
    bool havePin = false;
    bool simulate = false;
    bool base64 = false;
};

struct RecordDeleter
{
    void operator()(CCertificate* record) const { CertificateFree(record); }
};
using Record = std::unique_ptr<CCertificate, RecordDeleter>;

// A certificate file, PEM or DER.
Record ReadCertificate(const std::string& path)
{
    Bytes bytes = ReadFile(path);
    const std::string text(bytes.begin(), bytes.end());
    const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
    if (begin != std::string::npos)
    {
        const size_t from = text.find('\n', begin);
        const size_t to = text.find("-----END CERTIFICATE-----", from);
        if (from == std::string::npos || to == std::string::npos)
            throw Failure(path + ": not a PEM certificate");
        std::string body;
        for (size_t i = from; i < to; ++i)
            if (text[i] != '\n' && text[i] != '\r')
                body.push_back(text[i]);
        bytes.assign(body.size(), 0);
        const int64_t n = Base64Decode(bytes.data(), bytes.size(), body.data(), body.size());
        if (n <= 0)
            throw Failure(path + ": bad Base64");
        bytes.resize(static_cast<size_t>(n));
    }
    Record record(CertificateCreate(bytes.data(), bytes.size()));
    if (!record)
        throw Failure(path + ": the certificate does not decode");
    return record;
}

void StoreSimulatedPin(const std::string& pin, CCertificate* record)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!record->GetEncoding(&der, &length) || !DlgSimulatePinStore(pin.c_str(), der, length))
        throw Failure("the simulated PIN cannot be stored");
}

int Encrypt(const Options& options)
{
    std::vector<Record> records;
    std::vector<CCertificate*> list;
    for (const std::string& path : options.to)
    {
        records.push_back(ReadCertificate(path));
        list.push_back(records.back().get());
    }
    const Bytes data = ReadFile(options.in);
    uint8_t* message = nullptr;
    uint64_t length = 0;
    const CK_RV rv =
        Pkcs7Encrypt(options.cipher.empty() ? nullptr : options.cipher.c_str(),
                     options.keyEncryption.empty() ? nullptr : options.keyEncryption.c_str(), options.append,
                     list.data(), list.size(), data.data(), data.size(), &message, &length);
    std::printf("result: 0x%lX\n", static_cast<unsigned long>(rv));
    if (rv == CKR_OK)
        WriteFile(options.out, Bytes(message, message + length));
    delete[] message;
    return rv == CKR_OK ? 0 : 1;
}

int Decrypt(const Options& options)
{
    const Bytes message = ReadFile(options.in);
    Record given;
    if (!options.certificate.empty())
        given = ReadCertificate(options.certificate);
    if (options.simulate)
    {
        std::string pin;
        std::getline(std::cin, pin);
        if (given)
            StoreSimulatedPin(pin, given.get());
        else
        {
            CCertificate* listed[kPkcs7MaxListed] = {};
            Pkcs7ListRecipients(message.data(), message.size(), listed);
            for (CCertificate* record : listed)
                if (record)
                {
                    StoreSimulatedPin(pin, record);
                    CertificateFree(record);
                }
        }
        SecureWipe(pin.data(), pin.size());
    }
    uint8_t* data = nullptr;
    uint64_t length = 0;
    const CK_RV rv = Pkcs7Decrypt(0, given.get(), options.havePin ? options.pin.c_str() : nullptr,
                                  message.data(), message.size(), &data, &length);
    std::printf("result: 0x%lX\n", static_cast<unsigned long>(rv));
    if (rv == CKR_OK)
        WriteFile(options.out, Bytes(data, data + length));
    if (data)
        SecureWipe(data, length);
    delete[] data;
    return rv == CKR_OK ? 0 : 1;
}

int Run(const Options& options)
{
    // The protection keys of a simulated PIN are the product's: the identity
    // comes from the main library beside the module.
    const std::string mainLibrary =
        (std::filesystem::path(DefaultLibrary()).parent_path() / "uvn.so").string();
    ProductIdentityInitFrom(mainLibrary.c_str());
    // The PIN logon and its native dialogs, as the main library installs
    // them when it loads.
    DlgInstallNativePinDialogs();
    HelperSetPinLogon(DlgPinLogon);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    Check("C_Initialize", p11.C_Initialize(nullptr));
    int code = 1;
    if (options.action == "--encrypt")
        code = Encrypt(options);
    else if (options.action == "--decrypt")
        code = Decrypt(options);
    else
    {
        const Bytes message = ReadFile(options.in);
        if (options.action == "--count")
        {
            std::printf("count: %lu\n", static_cast<unsigned long>(
                                            Pkcs7CountTokenCertificates(message.data(), message.size())));
            code = 0;
        }
        else
        {
            char* text = Pkcs7GetCertificateList(message.data(), message.size(), options.base64);
            std::printf("%s\n", text ? text : "");
            code = text ? 0 : 1;
            std::free(text);
        }
    }
    p11.C_Finalize(nullptr);
    return code;
}

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--encrypt" || word == "--decrypt")
        {
            options.action = word;
            continue;
        }
        if (word == "--append" || word == "--simulate" || word == "--base64")
        {
            (word == "--append"     ? options.append
             : word == "--simulate" ? options.simulate
                                    : options.base64) = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (word == "--count" || word == "--list")
        {
            options.action = word;
            options.in = value;
        }
        else if (word == "--cipher")
            options.cipher = value;
        else if (word == "--keyenc")
            options.keyEncryption = value;
        else if (word == "--to")
            options.to.push_back(value);
        else if (word == "--in")
            options.in = value;
        else if (word == "--out")
            options.out = value;
        else if (word == "--cert")
            options.certificate = value;
        else if (word == "--pin")
        {
            options.pin = value;
            options.havePin = true;
        }
        else
            return false;
    }
    if (options.action == "--encrypt")
        return !options.to.empty() && !options.in.empty() && !options.out.empty();
    if (options.action == "--decrypt")
        return !options.in.empty() && !options.out.empty() && !(options.havePin && options.simulate);
    return !options.action.empty() && !options.in.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(
            stderr,
            "usage: %s --encrypt --cipher OID [--keyenc OID] [--append] --to CERT... --in FILE --out M\n"
            "       %s --decrypt --in M --out FILE [--cert CERT] [--pin PIN | --simulate]\n"
            "       %s --count M\n"
            "       %s --list M [--base64]\n",
            argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    try
    {
        return Run(options);
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "cms_envelope: %s\n", failure.what());
        return 1;
    }
}
