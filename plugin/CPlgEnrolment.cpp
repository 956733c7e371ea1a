// The engine's rows of the enrolment part's names: each hands the request
// to the part.
#include "plugin/CPlg.h"

bool CPlg::GetKeyDataProperty(const char* argument, std::string& text)
{
    return GetKeyData(argument, text);
}

bool CPlg::GetRequestProperty(const char*, std::string& text)
{
    return GetResultText(text);
}

int CPlg::InvokeCreateRequest(const char*)
{
    return CreateRequest();
}

int CPlg::InvokeGenerateKey(const char*)
{
    return GenerateKey();
}

int CPlg::InvokeValidatePassword(const char*)
{
    return ValidatePassword();
}

int CPlg::InvokeCreateToken(const char*)
{
    // The new token's slot is the active slot of every part of the engine.
    const int result = CreateToken();
    if (result == 0)
        SetActiveSlotCopies(m_regActiveSlot);
    return result;
}

int CPlg::InvokeDeleteToken(const char*)
{
    return DeleteToken();
}

int CPlg::InvokeWriteCertificate(const char*)
{
    return WriteCertificate();
}

int CPlg::InvokeDeleteCertificate(const char*)
{
    return DeleteCertificate();
}

int CPlg::InvokeWriteKey(const char*)
{
    return WriteKey();
}

int CPlg::InvokeDeleteKey(const char*)
{
    return DeleteKey();
}

int CPlg::InvokeSetLocationData(const char*)
{
    return SetLocationData();
}

int CPlg::InvokeGetLocationData(const char*)
{
    return GetLocationData();
}
