// The bookkeeping of TLS client authentications made with a token: a
// signature that C_Sign recognises as the client-authentication step of a
// TLS handshake records the calling process under its slot in section
// "SSL Sessions" of the local configuration (key "slot%d", a list of process
// ids each written "%d;"), so that the agent can offer to close the programs
// whose sessions still depend on a card when that card is pulled.  The last
// C_Finalize of a process takes its id out of every list again.
#pragma once

class CConfig;

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// The signature made by C_Sign over data of the given length counts as a
// TLS client authentication: marked by the key's certificate (the calling
// program is a logon application and the key may sign digitally), an MD5
// and SHA-1 hash pair (36 bytes), or a raw PKCS#1 type-1 block around such a
// pair that is exactly as long as the signature.
bool Pkcs11IsSslSignature(const uint8_t* data, size_t length, size_t signatureLength,
                          bool markedByCertificate);

// Adds the process to the list of the slot, keeping only the ids of the
// list whose processes still run; the list stays below 256 characters.
// Nothing for slot id 0, a process that does not run, or when the local
// configuration cannot be written.
void Pkcs11RecordSslSession(CK_SLOT_ID slotId, uint32_t processId);

// Takes the calling process's id out of every list of the section.
void Pkcs11ForgetSslSessions();

// True when the calling program is listed in [NetControl] LogonApplications,
// as read at the last first C_Initialize (C_Sign asks on every call, so the
// configuration is not opened each time).
bool Pkcs11IsLogonApplication();
// Reads [NetControl] LogonApplications from an open configuration.
void Pkcs11ReadLogonApplications(CConfig& config);
