// The token, certificate, key and location-data operations of the
// enrolment part, which are not built yet: each traces that it is not
// available and fails with CKR_FUNCTION_NOT_SUPPORTED, so a request that
// needs one (a "TokenLabel" before "CreateRequest") reports that failure.
#include "plugin/CPlgRegUtil.h"

#include "foundation/trace/Trace.h"

namespace
{

int RegNotAvailable(const char* operation)
{
    TraceWrite("PlgRegUtil - %s not available", operation);
    return static_cast<int>(CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace

int CPlgRegUtil::ValidatePassword()
{
    return RegNotAvailable("ValidatePassword");
}

int CPlgRegUtil::CreateToken()
{
    return RegNotAvailable("CreateToken");
}

int CPlgRegUtil::DeleteToken()
{
    return RegNotAvailable("DeleteToken");
}

int CPlgRegUtil::WriteCertificateValue(const uint8_t*, uint64_t)
{
    return RegNotAvailable("WriteCertificateValue");
}

int CPlgRegUtil::WriteCertificate()
{
    return RegNotAvailable("WriteCertificate");
}

int CPlgRegUtil::DeleteCertificateValue(const uint8_t*, uint64_t)
{
    return RegNotAvailable("DeleteCertificateValue");
}

int CPlgRegUtil::DeleteCertificate()
{
    return RegNotAvailable("DeleteCertificate");
}

int CPlgRegUtil::WriteKeyValue(const uint8_t*, uint64_t)
{
    return RegNotAvailable("WriteKeyValue");
}

int CPlgRegUtil::WriteKey()
{
    return RegNotAvailable("WriteKey");
}

int CPlgRegUtil::DeleteKey()
{
    return RegNotAvailable("DeleteKey");
}

int CPlgRegUtil::SetLocationData()
{
    return RegNotAvailable("SetLocationData");
}

int CPlgRegUtil::GetLocationData()
{
    return RegNotAvailable("GetLocationData");
}

bool CPlgRegUtil::LocationToPath(std::string&)
{
    return RegNotAvailable("LocationToPath") == 0;
}

int CPlgRegUtil::WritePkcs12(const uint8_t*, uint64_t)
{
    return RegNotAvailable("WritePkcs12");
}

bool CPlgRegUtil::GetCertificateValue(std::vector<uint8_t>&)
{
    return RegNotAvailable("GetCertificateValue") == 0;
}

bool CPlgRegUtil::ReadLocationText(std::string&)
{
    return RegNotAvailable("ReadLocationText") == 0;
}

bool CPlgRegUtil::ReadFileText(const char*, std::string&)
{
    return RegNotAvailable("ReadFileText") == 0;
}
