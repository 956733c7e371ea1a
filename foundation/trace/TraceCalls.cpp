/*
 * Turns the flat list of trace lines into one that also holds process nodes and call nodes.
 * TraceAnalyseFile parses a file and hands the list head through the passes in turn. Each
 * component's pass is FindCalls run with its own CallPass, which gives a line prefix, a name table
 * and a rule for reading the result. FindCalls recognises an entry line through TraceMatchFunction
 * and its result line through ResultOf. A call node refers to its result line by match, which
 * TraceGroupCallLines relies on, so the grouping runs last. A pass may insert in front of the
 * head, so a caller must go on with the returned one.
 */
#include "foundation/trace/TraceCalls.h"

#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

// A call whose name is not listed here gets no call node, as TraceMatchFunction then rejects its
// entry line. The order of the names does not matter to the lookup, but the closing null does,
// because it is what ends the search. A const table would be local to this file were it not for
// the extern declaration in the header, which must stay included above.
const char* const kTracePkcs11Names[] = {
    // The 68 functions of the PKCS#11 v2.11 function list.
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
    "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal",
    "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey",
    "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
    "C_CancelFunction", "C_WaitForSlotEvent",
    // The vendor extensions.
    "C_Reinitialize", "C_UnlockPIN", "C_GetDataObject", "C_SetDataObject", "C_AddExternalSlot",
    "C_RemoveExternalSlot", "C_SetVariable", "C_GetVariable", "C_SetTokenTimeout", "C_GenerateChallenge",
    "C_SetTraceFile", "C_SetTraceCallback", nullptr};

// Names stand here as they follow the prefix in the trace line. Some, such as "Encrypt" and
// "DeriveKey", are in the KSP table too; the prefix of the pass keeps the two apart.
const char* const kTraceCspNames[] = {
    "AcquireContext",  "CreateHash",     "Decrypt",      "DeriveKey",   "DestroyHash",  "DestroyKey",
    "DuplicateHash",   "DuplicateKey",   "Encrypt",      "ExportKey",   "GenKey",       "GenRandom",
    "GetHashParam",    "GetKeyParam",    "GetProvParam", "GetUserKey",  "HashData",     "HashSessionKey",
    "ImportKey",       "ReleaseContext", "SetHashParam", "SetKeyParam", "SetProvParam", "SignHash",
    "VerifySignature", nullptr};

const char* const kTraceKspNames[] = {"OpenProvider",
                                      "OpenKey",
                                      "CreatePersistedKey",
                                      "GetProviderProperty",
                                      "GetKeyProperty",
                                      "SetProviderProperty",
                                      "SetKeyProperty",
                                      "FinalizeKey",
                                      "DeleteKey",
                                      "FreeProvider",
                                      "FreeKey",
                                      "FreeBuffer",
                                      "Encrypt",
                                      "Decrypt",
                                      "IsAlgSupported",
                                      "EnumAlgorithms",
                                      "EnumKeys",
                                      "ImportKey",
                                      "ExportKey",
                                      "SignHash",
                                      "VerifySignature",
                                      "PromptUser",
                                      "NotifyChangeKey",
                                      "SecretAgreement",
                                      "DeriveKey",
                                      "FreeSecret",
                                      nullptr};

const char* const kTraceMiniDriverNames[] = {"CardAcquireContext",
                                             "CardDeleteContext",
                                             "CardQueryCapabilities",
                                             "CardDeleteContainer",
                                             "CardCreateContainer",
                                             "CardGetContainerInfo",
                                             "CardAuthenticatePin",
                                             "CardGetChallenge",
                                             "CardAuthenticateChallenge",
                                             "CardUnblockPin",
                                             "CardChangeAuthenticator",
                                             "CardDeauthenticate",
                                             "CardCreateDirectory",
                                             "CardDeleteDirectory",
                                             "CardCreateFile",
                                             "CardReadFile",
                                             "CardWriteFile",
                                             "CardDeleteFile",
                                             "CardEnumFiles",
                                             "CardGetFileInfo",
                                             "CardQueryFreeSpace",
                                             "CardQueryKeySizes",
                                             "CardSignData",
                                             "CardRSADecrypt",
                                             "CardConstructDHAgreement",
                                             "CardDeriveKey",
                                             "CardDestroyDHAgreement",
                                             "CspGetDHAgreement",
                                             "CardGetChallengeEx",
                                             "CardAuthenticateEx",
                                             "CardChangeAuthenticatorEx",
                                             "CardDeauthenticateEx",
                                             "CardGetContainerProperty",
                                             "CardSetContainerProperty",
                                             "CardGetProperty",
                                             "CardSetProperty",
                                             nullptr};

const char* const kTraceSupervisorNames[] = {
    "SendEvents",           "DetectReaders",     "DetectCard", "AddExternalReader",
    "RemoveExternalReader", "UpdateLoginStatus", nullptr};

// One table serves both the "Web - " and the "WrapperWeb - " pass.
const char* const kTraceWebNames[] = {"Initialize",   "Reinitialize",     "Finalize",    "Clear",
                                      "SetParentWnd", "SetTraceCallback", "GetProperty", "SetProperty",
                                      "EnumProperty", "Invoke",           nullptr};

namespace
{

bool StartsWith(const std::string& text, const std::string& start)
{
    // compare cuts the range to the length of the text, so a text shorter than the start is
    // unequal and nothing is thrown.
    return text.compare(0, start.size(), start) == 0;
}

// Compares whole names, case included, so "C_Sign" does not match "C_SignInit".
bool Listed(TraceNameTable table, const std::string& name)
{
    for (size_t i = 0; table[i]; ++i)
        if (name == table[i])
            return true;
    return false;
}

// How a component's result line looks.
enum ResultRule
{
    RESULT_RETURN,      // "<prefix>Return " and the result
    RESULT_PARENTHESIS, // "<prefix><name> ... (" and the result from the parenthesis
    RESULT_DOTS,        // "<prefix><name> ... " and the result
    RESULT_SECOND_WORD, // "<prefix><name> <second word>", the result after " ... " or from "("
};

// What sets one component's pass apart from another's. The prefix has to open both the entry line
// and the result line, and it must contain the first " - " of the line, since TraceMatchFunction
// takes the name from behind that.
struct CallPass
{
    // The kind given to the inserted call nodes. It must differ from the line and process kinds,
    // or IsCall would pass the nodes over.
    uint32_t kind;
    const char* prefix;
    TraceNameTable names;
    ResultRule rule;
};

// A text enclosed in parentheses loses them.
std::string Unparenthesised(const std::string& text)
{
    // Only a pair that encloses the whole text is removed: "(0)" becomes "0", while "(0) done"
    // stays as it is. The size test keeps a lone parenthesis from counting as both ends.
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        return text.substr(1, text.size() - 2);
    return text;
}

// The result of a candidate result line of the call, or false when the line
// is not its result line.
bool ResultOf(const CallPass& pass, const std::string& line, const std::string& name,
              const std::string& second, std::string& result)
{
    const std::string prefix = pass.prefix;
    switch (pass.rule)
    {
    case RESULT_RETURN:
        // This result line carries no function name, so the pairing rests on FindCalls taking the
        // nearest later one of the same thread.
        if (!StartsWith(line, prefix + "Return "))
            return false;
        // The 7 is the length of "Return " with its blank: "Pkcs11 - Return 0" gives "0".
        result = line.substr(prefix.size() + 7);
        break;
    case RESULT_PARENTHESIS:
    {
        const std::string start = prefix + name + " ... (";
        if (!StartsWith(line, start))
            return false;
        // One character less than the start, so that the opening parenthesis stays in the result
        // and Unparenthesised can remove it together with the closing one: "CSP - GenKey ... (0)"
        // gives "(0)" here and "0" in the end.
        result = line.substr(start.size() - 1);
        break;
    }
    case RESULT_DOTS:
    {
        const std::string start = prefix + name + " ... ";
        if (!StartsWith(line, start))
            return false;
        result = line.substr(start.size());
        break;
    }
    case RESULT_SECOND_WORD:
    {
        if (!StartsWith(line, prefix + name + " " + second))
            return false;
        // The dots are tried first, and the 5 skips " ... " with both blanks. "Web - Invoke Sign
        // ... 0" gives "0"; without the dots the text from the first parenthesis is taken, and
        // with neither the result is empty.
        const size_t dots = line.find(" ... ");
        const size_t parenthesis = line.find('(');
        if (dots != std::string::npos)
            result = line.substr(dots + 5);
        else if (parenthesis != std::string::npos)
            result = line.substr(parenthesis);
        else
            result.clear();
        break;
    }
    }
    result = Unparenthesised(result);
    return true;
}

// For each entry line it searches forward for the first result line of the same process and
// thread, and inserts a call node before the entry line. An entry line without a result gets no
// node and uses up no index. The node lands behind the loop's position, so the walk neither meets
// it nor loses its place.
TraceEntry* FindCalls(TraceEntry* head, const CallPass& pass)
{
    uint32_t index = 0;
    const std::string prefix = pass.prefix;
    for (TraceEntry* entry = head; entry; entry = entry->next)
    {
        // Nodes inserted by earlier passes are skipped here by their kind, so only trace lines are
        // read as calls.
        if (entry->kind != TRACE_ENTRY_LINE || !StartsWith(entry->text, prefix))
            continue;
        std::string name, second;
        const bool wantSecond = pass.rule == RESULT_SECOND_WORD;
        if (!TraceMatchFunction(entry->text, pass.names, name, wantSecond ? &second : nullptr))
            continue;
        for (TraceEntry* later = entry->next; later; later = later->next)
        {
            if (later->kind != TRACE_ENTRY_LINE || later->processId != entry->processId ||
                later->threadId != entry->threadId)
                continue;
            std::string result;
            if (!ResultOf(pass, later->text, name, second, result))
                continue;
            // With the second-word rule the word becomes part of the call's name, as in
            // "GetProperty Version".
            const std::string callName = wantSecond ? name + " " + second : name;
            // The time given to the node is the span from entry line to result line, and the last
            // argument is the result line itself.
            head = TraceEntryInsert(entry, true, entry->processId, entry->threadId, later->time - entry->time,
                                    nullptr, pass.kind, index++, callName.c_str(), result.c_str(), later);
            break;
        }
    }
    return head;
}

bool IsCall(const TraceEntry* entry)
{
    return entry->kind != TRACE_ENTRY_LINE && entry->kind != TRACE_ENTRY_PROCESS;
}

} // namespace

// For "CSP - GenKey ..." the first " - " is at 3 and the first " ..." at 12 of 16 characters, so
// the name runs from 6 to 12 and is "GenKey". A result line such as "CSP - GenKey ... (0)" does
// not end in the dots and is refused. The name is overwritten even when the table does not hold
// it, so it means something only on true.
bool TraceMatchFunction(const std::string& line, TraceNameTable table, std::string& name, std::string* second)
{
    const size_t dash = line.find(" - ");
    const size_t dots = line.find(" ...");
    if (dash == std::string::npos || dots == std::string::npos || line.size() - dots > 5 || line.size() < 4 ||
        line.compare(line.size() - 4, 4, " ...") != 0)
        return false;
    const size_t start = dash + 3;
    const size_t end = line.find(' ', start);
    name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!Listed(table, name))
        return false;
    if (second)
    {
        // When nothing stands between name and dots, the second word is the dots themselves: "Web
        // - Finalize ..." gives "...", which still matches a result line starting "Web - Finalize
        // ...".
        second->clear();
        if (end != std::string::npos)
        {
            const size_t next = line.find(' ', end + 1);
            *second = line.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
        }
    }
    return true;
}

// Nodes are collected first and inserted after the walk, each in front of the one before. They
// therefore stand in reverse order, with the unnamed processes ahead of the named: if 10 and 30
// are named and 20 is not, the list starts 20, 30, 10.
TraceEntry* TraceFindProcesses(TraceEntry* head)
{
    static const char kMarker[] = "Calling application: '";
    std::set<uint32_t> named;
    std::vector<uint32_t> order;
    std::set<uint32_t> seen;
    std::vector<std::pair<uint32_t, std::string>> found;
    for (TraceEntry* entry = head; entry; entry = entry->next)
    {
        if (entry->kind != TRACE_ENTRY_LINE)
            continue;
        // insert reports true only for a new id, so order holds each process once.
        if (seen.insert(entry->processId).second)
            order.push_back(entry->processId);
        const size_t at = entry->text.find(kMarker);
        // The first marker line of a process names it; later ones are ignored.
        if (at == std::string::npos || named.count(entry->processId))
            continue;
        // sizeof counts the terminating zero, which is not in the line, hence the 1 less. Without
        // a closing quote the path runs to the end of the line.
        const size_t start = at + sizeof kMarker - 1;
        const size_t end = entry->text.find('\'', start);
        found.emplace_back(
            entry->processId,
            entry->text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        named.insert(entry->processId);
    }
    for (const auto& [processId, path] : found)
        head = TraceEntryInsert(head, true, processId, 0, 0, nullptr, TRACE_ENTRY_PROCESS, 0, path.c_str(),
                                nullptr, nullptr);
    for (uint32_t processId : order)
        if (!named.count(processId))
            head = TraceEntryInsert(head, true, processId, 0, 0, nullptr, TRACE_ENTRY_PROCESS, 0, "UNKNOWN",
                                    nullptr, nullptr);
    return head;
}

TraceEntry* TraceFindPkcs11Calls(TraceEntry* head)
{
    return FindCalls(head, {TRACE_ENTRY_PKCS11, "Pkcs11 - ", kTracePkcs11Names, RESULT_RETURN});
}

TraceEntry* TraceFindCspCalls(TraceEntry* head)
{
    return FindCalls(head, {TRACE_ENTRY_CSP, "CSP - ", kTraceCspNames, RESULT_PARENTHESIS});
}

TraceEntry* TraceFindKspCalls(TraceEntry* head)
{
    return FindCalls(head, {TRACE_ENTRY_KSP, "KSP - ", kTraceKspNames, RESULT_PARENTHESIS});
}

TraceEntry* TraceFindMiniDriverCalls(TraceEntry* head)
{
    return FindCalls(head,
                     {TRACE_ENTRY_MINIDRIVER, "MiniDriver - ", kTraceMiniDriverNames, RESULT_PARENTHESIS});
}

TraceEntry* TraceFindSupervisorCalls(TraceEntry* head)
{
    return FindCalls(head, {TRACE_ENTRY_SUPERVISOR, "Supervisor - ", kTraceSupervisorNames, RESULT_DOTS});
}

TraceEntry* TraceFindWebCalls(TraceEntry* head)
{
    // The two prefixes cannot match the same line, as they are compared from its first character.
    // Each run counts its calls from 0, so an index is not unique among the web calls.
    head = FindCalls(head, {TRACE_ENTRY_WEB, "Web - ", kTraceWebNames, RESULT_SECOND_WORD});
    return FindCalls(head, {TRACE_ENTRY_WEB, "WrapperWeb - ", kTraceWebNames, RESULT_SECOND_WORD});
}

// With call C, its lines E, a and R, and lines b1 and b2 of another thread, C E b1 a b2 R becomes
// C E a R b1 b2. Entries of other processes stay where they are. The head stays valid, since a
// moved entry has at least the call node before it.
void TraceGroupCallLines(TraceEntry* head)
{
    for (TraceEntry* call = head; call; call = call->next)
    {
        if (!IsCall(call) || !call->match)
            continue;
        // The entry line follows the node; collect what lies between it and
        // the result line.
        TraceEntry* const entryLine = call->next;
        // Collected before anything is relinked, because moving an entry changes the next pointer
        // this walk follows. Call nodes of other threads are taken along too, and so stay in front
        // of their entry lines.
        std::vector<TraceEntry*> moved;
        for (TraceEntry* at = entryLine ? entryLine->next : nullptr; at && at != call->match; at = at->next)
            if (at->processId == call->processId && at->threadId != call->threadId)
                moved.push_back(at);
        TraceEntry* anchor = call->match;
        for (TraceEntry* entry : moved)
        {
            TraceEntryUnlink(entry);
            // Both directions of the list are mended here, and the anchor then advances to the
            // moved entry; with a fixed anchor the entries would end up reversed.
            entry->previous = anchor;
            entry->next = anchor->next;
            if (anchor->next)
                anchor->next->previous = entry;
            anchor->next = entry;
            anchor = entry;
        }
    }
}

TraceEntry* TraceAnalyseFile(const char* path)
{
    TraceEntry* head = TraceParseFile(path);
    if (!head)
        return nullptr;
    head = TraceFindProcesses(head);
    head = TraceFindPkcs11Calls(head);
    head = TraceFindCspCalls(head);
    head = TraceFindWebCalls(head);
    head = TraceFindMiniDriverCalls(head);
    head = TraceFindSupervisorCalls(head);
    head = TraceFindKspCalls(head);
    TraceGroupCallLines(head);
    return head;
}
