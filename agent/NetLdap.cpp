/*
 * Feeds the values of one directory attribute into an open file descriptor for the network
 * transfers. ReadLdapUrl opens a TLS or plain connection, searches the base entry alone, and
 * passes each value through WriteValue, which keeps the byte count and failure flag in a
 * ValueSink. The reader is registered when static initialisers run, and NetLdapInstall can
 * register it again.
 */
#include "agent/NetLdap.h"

#include "agent/Ldap.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/Net.h"
#include "foundation/trace/Trace.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace
{

struct ValueSink
{
    int fd;
    uint64_t written = 0;
    bool failed = false;
};

// Every value found is written whole to the file.
bool WriteValue(void* data, const char* description, const uint8_t* bytes, uint64_t length)
{
    // The search hands back the pointer ReadLdapUrl gave it, which is a ValueSink on that
    // function's stack.
    ValueSink& sink = *static_cast<ValueSink*>(data);
    if (!description)
        return true;
    TraceWrite("Ldap - Found: '%s'", description);
    // A write may take only part of the value, so the loop advances by what was taken; a negative
    // descriptor skips writing and counts nothing.
    while (length && sink.fd >= 0)
    {
        const ssize_t done = ::write(sink.fd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
        {
            sink.failed = true;
            return false;
        }
        bytes += done;
        length -= static_cast<uint64_t>(done);
        sink.written += static_cast<uint64_t>(done);
    }
    return true;
}

bool ReadLdapUrl(const char* host, int port, bool secure, const char* base, const char* attribute, int fd,
                 uint64_t* written, uint32_t* error)
{
    // "ldaps://" is LDAP over TLS with the server's certificate checked,
    // never a plain connection.
    LdapConnection* connection = nullptr;
    if (secure)
    {
        std::string caFile;
        CConfig config;
        if (config.OpenGlobal(0) == CKR_OK)
            caFile = CSettingsReader(&config).Text(helper_settings::kNetCaFile);
        connection = LdapOpenTls(host, port, caFile.c_str());
    }
    else
        connection = LdapOpen(host, port);
    if (!connection)
    {
        *error = kNetErrorCannotConnect;
        return false;
    }
    ValueSink sink{fd};
    LdapSearch(connection, base, "(objectClass=*)", kLdapScopeBase, attribute, &WriteValue, &sink);
    LdapClose(connection);
    *written = sink.written;
    if (sink.failed)
    {
        *error = 112;
        return false;
    }
    return true;
}

// The main library's load hands the reader down.
const bool g_installed = (NetSetLdapReader(&ReadLdapUrl), true);

} // namespace

// Registering the same pointer again changes nothing, and calling this makes a linker pull this
// object out of a static archive, where the initialiser alone would not.
void NetLdapInstall()
{
    (void)g_installed;
    NetSetLdapReader(&ReadLdapUrl);
}
