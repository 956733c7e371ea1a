// The signer part of the engine, the primary base of CPlg: it keeps the
// signing and certificate-selection properties and answers every property
// name that no other part of the engine knows.  Its table of operations is
// the one CPlg overrides, so that a caller holding the signer sees the
// engine's behaviour.
//
// So far it keeps no property: its getter answers null for every name and
// its setter stores nothing; the signing vocabulary fills it in place.
#pragma once

#include "platform/Ui.h"

#include <cstdint>
#include <vector>

class CPlgSigner
{
public:
    CPlgSigner();
    virtual ~CPlgSigner();

    CPlgSigner(const CPlgSigner&) = delete;
    CPlgSigner& operator=(const CPlgSigner&) = delete;

    // The owner window of the signer's dialogs.
    virtual void SetParentWnd(UiWindow window);
    // A property write the engine hands on; names the signer does not know
    // are ignored.
    virtual void SetProperty(const char* name, const char* value);
    // A property read: a text owned by the object until its next read, or
    // null for a name it does not know or has no value for.
    virtual const char* GetProperty(const char* name);
    // Maps a flag property name to its bit of the flag word and tells
    // whether the value switches it on; false for any other name.
    virtual bool GetFlagByName(const char* name, const char* value, uint32_t* bit, bool* on);
    // Fetches the data behind a URL through the host, the bytes copied into
    // data; 1 when the host gave no callback.
    virtual int CallDownload(const char* url, std::vector<uint8_t>& data);
    // Posts a body to the page through the host; 1 when the host gave no
    // callback.
    virtual int CallPost(const char* url, const char* windowName, const char* body, intptr_t length);
    // Replaces every ';' of the text by a blank, for labels placed in
    // ';'-separated lines.
    virtual void BlankSemicolons(char* text);

    // Brings the signer's per-operation properties back to their defaults.
    void Clear();

protected:
    UiWindow m_signerParent = 0;
};
