#include "plugin/CPlgSigner.h"

CPlgSigner::CPlgSigner() = default;

CPlgSigner::~CPlgSigner() = default;

void CPlgSigner::SetParentWnd(UiWindow window)
{
    m_signerParent = window;
}

void CPlgSigner::SetProperty(const char* name, const char* value)
{
    (void)name;
    (void)value;
}

const char* CPlgSigner::GetProperty(const char* name)
{
    (void)name;
    return nullptr;
}

bool CPlgSigner::GetFlagByName(const char* name, const char* value, uint32_t* bit, bool* on)
{
    (void)name;
    (void)value;
    (void)bit;
    (void)on;
    return false;
}

int CPlgSigner::CallDownload(const char* url, std::vector<uint8_t>& data)
{
    (void)url;
    data.clear();
    return 1;
}

int CPlgSigner::CallPost(const char* url, const char* windowName, const char* body, intptr_t length)
{
    (void)url;
    (void)windowName;
    (void)body;
    (void)length;
    return 1;
}

void CPlgSigner::BlankSemicolons(char* text)
{
    for (char* p = text; p && *p; ++p)
        if (*p == ';')
            *p = ' ';
}

void CPlgSigner::Clear() {}
