// The single-sign-on state of the one PKCS#11 client: the channel's kernel
// objects, the settings read at binding, the client's record of the
// sessions it holds in the server, and the server's records of its clients.
// Private to the client's own sources.
#pragma once

#include "client/SsoRequest.h"
#include "pkcs11/types/Pkcs11.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct NamedEvent;
struct NamedMutex;
struct SharedMemory;

struct SsoState
{
    // ---- Settings ------------------------------------------------------------------
    char sharedPrefix[64] = {};
    uint64_t timeOut = 10000;
    // 1 UseService, 4 ServerSend.
    uint64_t configFlags = 4;
    bool serverListed = false;
    bool startServerListed = false;
    bool disabled = false;
    bool traceSends = true;

    // ---- The channel ---------------------------------------------------------------
    uint64_t serverId = 0;
    SharedMemory* serverIdMap = nullptr;
    SharedMemory* fileMap = nullptr;
    NamedMutex* mutex = nullptr;
    NamedEvent* work = nullptr;
    NamedEvent* done = nullptr;
    // The own slot-event map.
    SharedMemory* eventArea = nullptr;
    NamedMutex* eventMutex = nullptr;
    NamedEvent* eventEvent = nullptr;

    // ---- Client side -----------------------------------------------------------------
    // Sessions this process holds in the server, with their slots.
    std::mutex sessionsLock;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> remoteSessions;
    // Session handles that came from a server that is gone: they are not
    // handed to the module loaded after the fallback.
    std::set<CK_SESSION_HANDLE> staleSessions;
    std::atomic<bool> hasStaleSessions{false};
    // Local sessions whose handles collided with stale ones, kept open so
    // that the module does not give the number out again.
    std::vector<CK_SESSION_HANDLE> parkedSessions;

    // ---- Server side -----------------------------------------------------------------
    struct ClientMap
    {
        uint64_t processId = 0;
        NamedMutex* mutex = nullptr;
        SharedMemory* area = nullptr;
        NamedEvent* event = nullptr;
    };
    struct ProcessRecord
    {
        uint64_t processId = 0;
        std::string configPath;
    };
    struct SoftTokenRecord
    {
        std::string path;
        CK_SLOT_ID slotId = 0;
        std::set<uint64_t> clients;
    };
    // The client maps are walked by the slot-event thread while the listener
    // adds and removes them: both hold mapsLock.
    std::mutex mapsLock;
    std::vector<ClientMap> clientMaps;
    // Changed by the listener only.
    std::vector<ProcessRecord> processes;
    std::vector<SoftTokenRecord> softTokens;
    // 0 starting, 1 running, 2 stop requested, 3 stopped.
    std::atomic<uint64_t> listenState{3};
    std::thread listener;
    std::thread slotEvents;
    std::atomic<bool> slotEventsDone{true};
};
