// The process-wide PKCS#11 client bound for one call of an entry point that
// may be the first user in its process: when nobody holds the client, it is
// initialised here and finalised again when the object goes; otherwise the
// object does nothing.
#pragma once

class CClientForCall
{
public:
    CClientForCall();
    ~CClientForCall();
    CClientForCall(const CClientForCall&) = delete;
    CClientForCall& operator=(const CClientForCall&) = delete;

private:
    bool m_initialised = false;
};
