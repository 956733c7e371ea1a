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
