/*
 * Turns the command text of one event into a row of text values and inserts it through ODBC.
 * OdbcReportCommand reads the options and gathers the values, OdbcExecuteInsert opens a connection
 * for that single row, OdbcInsertRow prepares, binds and executes the statement, and OdbcFree
 * releases whatever was allocated. The function table from Api is shared by the whole process,
 * while the handles belong to one call. When the driver manager can't be used, the insert ends
 * with -1 before a handle exists.
 */
#include "agent/OdbcReport.h"
#include "agent/TokenEvent.h"

#include "client/CWrapperPkcs11.h"
#include "client/TokenHelpers.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/trace/Trace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <strings.h>
#include <type_traits>
#include <unistd.h>

namespace
{

// The few ODBC types and constants the report uses (the driver manager's
// binary interface on LP64 systems).
typedef void* SqlHandle;
typedef int16_t SqlReturn;
constexpr int16_t kHandleEnv = 1;
constexpr int16_t kHandleDbc = 2;
constexpr int16_t kHandleStmt = 3;
constexpr SqlReturn kSuccess = 0;
constexpr SqlReturn kSuccessWithInfo = 1;
constexpr int32_t kAttrOdbcVersion = 200;
constexpr intptr_t kOdbcVersion3 = 3;
// Passed in place of a length, this tells ODBC that the string ends at its null character.
constexpr int16_t kNts = -3;
constexpr int16_t kParamInput = 1;
constexpr int16_t kCChar = 1;
constexpr int16_t kSqlVarchar = 12;

// Success with info is a success that carries a diagnostic, such as a truncation, so both codes
// count.
bool Succeeded(SqlReturn rc)
{
    return rc == kSuccess || rc == kSuccessWithInfo;
}

struct OdbcApi
{
    SqlReturn (*AllocHandle)(int16_t, SqlHandle, SqlHandle*);
    SqlReturn (*SetEnvAttr)(SqlHandle, int32_t, void*, int32_t);
    SqlReturn (*Connect)(SqlHandle, const char*, int16_t, const char*, int16_t, const char*, int16_t);
    SqlReturn (*Prepare)(SqlHandle, const char*, int32_t);
    SqlReturn (*BindParameter)(SqlHandle, uint16_t, int16_t, int16_t, int16_t, uint64_t, int16_t, void*,
                               int64_t, int64_t*);
    SqlReturn (*Execute)(SqlHandle);
    SqlReturn (*Fetch)(SqlHandle);
    SqlReturn (*GetData)(SqlHandle, uint16_t, int16_t, void*, int64_t, int64_t*);
    SqlReturn (*Disconnect)(SqlHandle);
    SqlReturn (*FreeHandle)(int16_t, SqlHandle);
};

// The driver manager, loaded once per process and kept.
const OdbcApi* Api()
{
    // The static is initialised once, even with several threads calling, and a null result is kept
    // too: a failed load is not tried again in this process.
    static const OdbcApi* api = []() -> const OdbcApi*
    {
        void* module = dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!module)
        {
            TraceWrite("ODBC - Unable to load the driver manager: %s", dlerror());
            return nullptr;
        }
        static OdbcApi table;
        bool complete = true;
        // One missing symbol turns complete false for good, whatever is found after it, so a
        // partly filled table is not handed out.
        auto bind = [&](auto& entry, const char* name)
        {
            void* address = dlsym(module, name);
            complete = complete && address;
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
        };
        bind(table.AllocHandle, "SQLAllocHandle");
        bind(table.SetEnvAttr, "SQLSetEnvAttr");
        bind(table.Connect, "SQLConnect");
        bind(table.Prepare, "SQLPrepare");
        bind(table.BindParameter, "SQLBindParameter");
        bind(table.Execute, "SQLExecute");
        bind(table.Fetch, "SQLFetch");
        bind(table.GetData, "SQLGetData");
        bind(table.Disconnect, "SQLDisconnect");
        bind(table.FreeHandle, "SQLFreeHandle");
        if (!complete)
        {
            TraceWrite("ODBC - The driver manager lacks a function");
            return nullptr;
        }
        return &table;
    }();
    return api;
}

// The connected flag is separate from dbc because the connection handle exists before the
// connection does, and Disconnect belongs only to an open one.
struct OdbcHandles
{
    SqlHandle env = nullptr;
    SqlHandle dbc = nullptr;
    SqlHandle stmt = nullptr;
    bool connected = false;
};

// Releases in reverse order of creation, since ODBC refuses to free a parent handle that still has
// children or an open connection. Null handles are skipped, so this also serves a half-finished
// setup, and the reset makes a second call harmless.
void OdbcFree(const OdbcApi& api, OdbcHandles& handles)
{
    if (handles.stmt)
        api.FreeHandle(kHandleStmt, handles.stmt);
    if (handles.connected)
        api.Disconnect(handles.dbc);
    if (handles.dbc)
        api.FreeHandle(kHandleDbc, handles.dbc);
    if (handles.env)
        api.FreeHandle(kHandleEnv, handles.env);
    handles = {};
}

// Builds one placeholder per value and binds the values separately. Three values for table T give
// INSERT INTO "T" VALUES (?,?,?). No column names are listed, so the table's own column order
// decides where each value lands.
int OdbcInsertRow(const OdbcApi& api, const OdbcHandles& handles, const std::string& table,
                  const std::vector<std::string>& values)
{
    std::string statement = "INSERT INTO " + OdbcQuoteIdentifier(table) + " VALUES (";
    for (size_t i = 0; i < values.size(); ++i)
        statement += i ? ",?" : "?";
    statement += ")";
    if (!Succeeded(api.Prepare(handles.stmt, statement.c_str(), kNts)))
        return -1;
    // The driver reads the lengths and texts through the bound pointers at Execute, not at bind
    // time. The vector gets its full size here so that its elements don't move, and the values
    // must stay unchanged until then.
    std::vector<int64_t> lengths(values.size());
    for (size_t i = 0; i < values.size(); ++i)
    {
        lengths[i] = static_cast<int64_t>(values[i].size());
        // An empty text is declared with column size 1 rather than 0, while its bound length stays
        // 0.
        const uint64_t column = values[i].empty() ? 1 : values[i].size();
        // ODBC numbers parameters from 1, so values[0] is parameter 1; the buffer length counts
        // the terminating null, the bound length does not.
        if (!Succeeded(api.BindParameter(handles.stmt, static_cast<uint16_t>(i + 1), kParamInput, kCChar,
                                         kSqlVarchar, column, 0, const_cast<char*>(values[i].c_str()),
                                         lengths[i] + 1, &lengths[i])))
            return -1;
    }
    const SqlReturn rc = api.Execute(handles.stmt);
    // Plain success returns at once; the rows below are looked for only after success with info.
    if (rc == kSuccess)
        return 0;
    if (rc != kSuccessWithInfo)
        return -1;
    // Result rows, if the driver made any, are read and dropped.
    while (Succeeded(api.Fetch(handles.stmt)))
    {
        char block[256];
        int64_t got = 0;
        // GetData answers success with info while a text is longer than the block, so this repeats
        // until the last piece of column 1 has been read.
        while (api.GetData(handles.stmt, 1, kCChar, block, sizeof block, &got) == kSuccessWithInfo)
        {
        }
    }
    return 0;
}

// The limit counts characters without the terminating null, for which one more byte is reserved.
// An option that isn't found gives an empty string.
std::string Option(const char* line, const char* name, size_t limit)
{
    std::vector<char> buffer(limit + 1);
    if (!HelperGetOption(line, name, buffer.data(), buffer.size()))
        return {};
    return buffer.data();
}

// A truncated host name may come back without a terminator; the last byte is zeroed and kept out
// of the call, so the text still ends.
std::string ComputerName()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {};
    return host;
}

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(text, sizeof text, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Asks the token first and falls back on the watcher's record when no serial came back. If neither
// knows the number, the result is empty.
std::string SerialOfSlot(CK_SLOT_ID slot)
{
    // Counted: a client already initialised in this process stays so.
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const CK_RV rv = p11.C_Initialize(nullptr);
    char serial[33] = {};
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        HelperGetSerialNumber(slot, serial, sizeof serial);
    // Only a C_Initialize that returned CKR_OK is paired with a finalize; the already-initialised
    // answer took nothing that has to be given back.
    if (rv == CKR_OK)
        p11.C_Finalize(nullptr);
    // A token just taken out: the number the watcher knew of it.
    std::string known;
    if (!serial[0] && TokenEventKnownSerial(slot, known))
        return known;
    return serial;
}

} // namespace

int OdbcEventCode(const char* word)
{
    static const struct
    {
        const char* word;
        int code;
    } kCodes[] = {{"LOGON", 10},  {"LOGOFF", 11}, {"LOCK", 12},
                  {"UNLOCK", 13}, {"INSERT", 14}, {"REMOVE", 15}};
    // A null word matches no entry and falls through to 0.
    for (const auto& entry : kCodes)
        if (word && strcasecmp(word, entry.word) == 0)
            return entry.code;
    return 0;
}

// A name a"b becomes "a""b". The whole text is one identifier, so a dot in it is part of the name
// and does not separate a schema from a table.
std::string OdbcQuoteIdentifier(const std::string& name)
{
    std::string quoted = "\"";
    for (char c : name)
    {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

int OdbcExecuteInsert(const std::string& source, const std::string& user, const std::string& password,
                      const std::string& table, const std::vector<std::string>& values)
{
    const OdbcApi* api = Api();
    if (!api || source.empty())
        return -1;
    TraceWrite("ODBC - Connect to '%s' as '%s'", source.c_str(), user.c_str());
    OdbcHandles handles;
    // The order matters: ODBC wants the version set on the environment before a connection handle
    // is allocated from it. The chain stops at the first failure, and OdbcFree releases what was
    // made so far.
    if (!Succeeded(api->AllocHandle(kHandleEnv, nullptr, &handles.env)) ||
        !Succeeded(
            api->SetEnvAttr(handles.env, kAttrOdbcVersion, reinterpret_cast<void*>(kOdbcVersion3), 0)) ||
        !Succeeded(api->AllocHandle(kHandleDbc, handles.env, &handles.dbc)))
    {
        OdbcFree(*api, handles);
        return -1;
    }
    if (!Succeeded(
            api->Connect(handles.dbc, source.c_str(), kNts, user.c_str(), kNts, password.c_str(), kNts)))
    {
        OdbcFree(*api, handles);
        return -1;
    }
    handles.connected = true;
    // Stays -1 if the statement handle can't be allocated, which is then traced as a failed
    // insert.
    int result = -1;
    if (Succeeded(api->AllocHandle(kHandleStmt, handles.dbc, &handles.stmt)))
        result = OdbcInsertRow(*api, handles, table, values);
    TraceWrite(result == 0 ? "ODBC - Execute insert command successful"
                           : "ODBC - Failed to execute insert command");
    OdbcFree(*api, handles);
    return result;
}

int OdbcReportCommand(const char* commandText)
{
    if (!commandText)
        return -1;
    const std::string word = Option(commandText, "-report", 32);
    std::string number = Option(commandText, "-number", 32);
    const std::string slot = Option(commandText, "-slot", 32);
    // The null buffer only asks whether the option is present. If it is, the serial replaces the
    // number even when it is empty, and a slot text without digits is read as slot 0.
    if (HelperGetOption(commandText, "-slot", nullptr, 0))
        number = SerialOfSlot(std::strtoul(slot.c_str(), nullptr, 10));
    const long result = std::strtol(Option(commandText, "-result", 32).c_str(), nullptr, 10);

    // The built values go to the insert as they are; only a leading run of
    // "-argN" options the caller wrote replaces them (a value is never
    // pasted into a command text and read back).
    std::vector<std::string> values = {std::to_string(result),
                                       std::to_string(OdbcEventCode(word.c_str())),
                                       ComputerName(),
                                       number,
                                       Option(commandText, "-info", 256),
                                       UtcNow()};
    // Stops at the first gap: with -arg0 and -arg2 given but not -arg1, only values[0] is
    // replaced.
    for (size_t i = 0; i < values.size(); ++i)
    {
        const std::string name = "-arg" + std::to_string(i);
        if (!HelperGetOption(commandText, name.c_str(), nullptr, 0))
            break;
        values[i] = Option(commandText, name.c_str(), 256);
    }
    return OdbcExecuteInsert(Option(commandText, "-connection", 64), Option(commandText, "-username", 64),
                             Option(commandText, "-password", 64), Option(commandText, "-table", 64), values);
}
