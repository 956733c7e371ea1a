// A program of ours that signs a file with a certificate's token key as the
// main library's components do: CertificateSignExtern in raw, CMS or
// detached CMS form, the PIN coming through the main library's PIN logon.
// The configuration comes from UVN_CONFIG_GLOBAL and uvnconfiglocal.
//
//   cms_sign --cert FILE.der --in FILE --out FILE --algorithm OID
//            [--format 0|1|2] [--host NAME] [--chain] [--simulate]
//
// With --simulate the PIN is read from the standard input (one line) and
// stored as the certificate's simulated PIN (DlgSimulatePinStore), so that
// the PIN logon finds it with no window; without it the PIN logon asks as it
// would for any component (a dialog when a display is present).  Prints
// "result: 0xN" and, on success, "signed: FILE".  Exits with 0 when the
// signature was made, 1 otherwise.
#include "ProgramSupport.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateSigning.h"
#include "client/ShowDialogParams.h"
#include "der/x509/CCertificate.h"
#include "dialogs/CDlgEnterPinEx.h"
#include "dialogs/DlgPinLogon.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/util/SecureWipe.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace
{

using namespace program;

struct Options
{
    std::string certificate;
    std::string in;
    std::string out;
    std::string algorithm;
    std::string host;
    uint32_t format = kCertificateSignCms;
    bool chain = false;
    bool simulate = false;
};

int Run(const Options& options)
{
    // The protection keys of a simulated PIN are the product's: the identity
    // comes from the main library beside the module.
    const std::string mainLibrary =
        (std::filesystem::path(DefaultLibrary()).parent_path() / "uvn.so").string();
    ProductIdentityInitFrom(mainLibrary.c_str());
    const Bytes certificate = ReadFile(options.certificate);
    const Bytes data = ReadFile(options.in);
    if (options.simulate)
    {
        std::string pin;
        std::getline(std::cin, pin);
        const bool stored = DlgSimulatePinStore(pin.c_str(), certificate.data(), certificate.size());
        SecureWipe(pin.data(), pin.size());
        if (!stored)
            throw Failure("the simulated PIN cannot be stored");
    }
    // The PIN logon and its native dialogs, as the main library installs
    // them when it loads (a static link pulls in no installer by itself).
    DlgInstallNativePinDialogs();
    HelperSetPinLogon(DlgPinLogon);
    CCertificate* signer = CertificateCreate(certificate.data(), certificate.size());
    if (!signer)
        throw Failure("the certificate does not decode");
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CheckInitialize(p11.C_Initialize(nullptr));
    uint8_t* signature = nullptr;
    uint64_t length = 0;
    const CK_RV rv = CertificateSignExtern(
        nullptr, options.host.empty() ? nullptr : options.host.c_str(), options.algorithm.c_str(), signer,
        nullptr, data.data(), data.size(), 0, options.format, options.chain, 0, &signature, &length);
    std::printf("result: 0x%lX\n", static_cast<unsigned long>(rv));
    if (rv == CKR_OK)
    {
        WriteFile(options.out, Bytes(signature, signature + length));
        std::printf("signed: %s\n", options.out.c_str());
    }
    delete[] signature;
    CertificateFree(signer);
    p11.C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 1;
}

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--simulate" || word == "--chain")
        {
            (word == "--chain" ? options.chain : options.simulate) = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (word == "--cert")
            options.certificate = value;
        else if (word == "--in")
            options.in = value;
        else if (word == "--out")
            options.out = value;
        else if (word == "--algorithm")
            options.algorithm = value;
        else if (word == "--host")
            options.host = value;
        else if (word == "--format")
            options.format = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else
            return false;
    }
    return !options.certificate.empty() && !options.in.empty() && !options.out.empty() &&
           !options.algorithm.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s --cert FILE.der --in FILE --out FILE --algorithm OID [--format 0|1|2] "
                     "[--host NAME] [--chain] [--simulate]\n",
                     argv[0]);
        return 2;
    }
    try
    {
        return Run(options);
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "cms_sign: %s\n", failure.what());
        return 1;
    }
}
