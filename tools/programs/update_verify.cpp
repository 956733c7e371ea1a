// A program over the update checks of the client layer: verifies an update
// description as a client does and prints the record it gives, checks the
// package file it names, and stores an update key in the global
// configuration (UVN_CONFIG_GLOBAL names it).
//
//   update_verify --add-key NAME KEY.der    stores the DER key as data entry NAME
//   update_verify --company                 prints the company name that
//                                           package signers must carry as O
//   update_verify DESCRIPTION [PACKAGE]     verifies; with PACKAGE also the
//                                           package against the record
//
// Trace lines go to standard error.  Exits with 0 when everything held, 1
// when the description was refused, 2 when the package was refused, 3 when
// the key could not be stored, 64 for a wrong command line.
#include "client/update/UpdateDescription.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void PrintTrace(const char* line, int32_t length)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line);
}

int AddKey(const char* name, const char* path)
{
    char* bytes = nullptr;
    const size_t length = HelperReadFile(&bytes, path);
    if (!bytes || length == 0)
    {
        std::free(bytes);
        std::fprintf(stderr, "update_verify: cannot read %s\n", path);
        return 3;
    }
    CConfig config;
    const bool stored = config.OpenGlobal(1) == CKR_OK && config.SetData(name, bytes, length) == CKR_OK &&
                        config.Close(true) == CKR_OK;
    std::free(bytes);
    if (!stored)
    {
        std::fprintf(stderr, "update_verify: cannot store %s in the global configuration\n", name);
        return 3;
    }
    return 0;
}

void Print(const UpdateInfo& info)
{
    const struct
    {
        const char* name;
        const char* value;
    } fields[] = {{"Id", info.Id},
                  {"Time", info.Time},
                  {"DownloadUrl", info.DownloadUrl},
                  {"FileChecksum", info.FileChecksum},
                  {"Version", info.Version},
                  {"Package", info.Package},
                  {"Mode", info.Mode},
                  {"InfoTitle", info.InfoTitle},
                  {"InfoSubTitle", info.InfoSubTitle},
                  {"InfoText", info.InfoText},
                  {"InfoImage", info.InfoImage},
                  {"InfoButton", info.InfoButton},
                  {"FileName", info.FileName}};
    for (const auto& field : fields)
        std::printf("%s=%s\n", field.name, field.value);
    std::printf("FileSize=%llu\n", static_cast<unsigned long long>(info.FileSize));
}

} // namespace

int main(int argc, char** argv)
{
    TraceSetCallback(&PrintTrace);
    if (argc == 4 && std::strcmp(argv[1], "--add-key") == 0)
        return AddKey(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--company") == 0)
    {
        std::printf("%s\n", ProductIdentityCompanyName());
        return 0;
    }
    if (argc != 2 && argc != 3)
    {
        std::fprintf(stderr,
                     "usage: update_verify --add-key NAME KEY.der | update_verify DESCRIPTION [PACKAGE]\n");
        return 64;
    }
    UpdateInfo info;
    std::memset(&info, 0, sizeof info);
    const bool valid = UpdateVerifyXmlFile(argv[1], &info);
    Print(info);
    if (!valid)
    {
        std::printf("Description: refused\n");
        return 1;
    }
    std::printf("Description: valid\n");
    if (argc == 3)
    {
        const bool package = UpdateVerifyPackageFile(info.FileChecksum, info.DigestMechanism, argv[2]);
        std::printf("Package: %s\n", package ? "valid" : "refused");
        if (!package)
            return 2;
    }
    return 0;
}
