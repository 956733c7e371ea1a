/*
 * Keeps service records in the registry, launches the recorded programs and connects them with
 * their callers across processes. The serving process runs ServiceManagerRunDispatcher, which
 * publishes the status in shared memory and receives controls as window messages. Other processes
 * read that memory in ServiceManagerQuery and send the messages in ServiceManagerControl. Within
 * the serving process, g_dispatches links a service name to its status block and handler, so
 * registering a handler or setting a status works only while the dispatcher runs.
 */
#include "platform/ServiceManager.h"

#include "platform/AgentWindow.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/SharedMemory.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{

// The published status: a sequence count (odd while a write is under way),
// the serving process and the record.
struct StatusBlock
{
    // Starts at 0 in a fresh block, because new shared memory is zeroed.
    std::atomic<uint32_t> sequence;
    // 0 until the first Publish; ServiceManagerQuery takes 0 as nothing published.
    uint32_t pid;
    SERVICE_STATUS status;
};

constexpr uint32_t kControlMessage = 0x8001; // WM_APP + 1
// Differs from the 0 ControlProc returns after running a handler, so the sender can tell the two
// apart.
constexpr intptr_t kNoHandler = -1;

// One entry per service being dispatched, present only while its dispatcher runs. The block is
// borrowed: ServiceManagerRunDispatcher closes it after removing the entry.
struct Dispatch
{
    SharedMemory* block = nullptr;
    ServiceHandlerFunction handler = nullptr;
    void* context = nullptr;
};

// Guards the map and also keeps writers of a status block apart, which Publish relies on.
std::mutex g_lock;
std::map<std::string, Dispatch> g_dispatches;

std::string StatusName(const char* name)
{
    return std::string("Global\\uvn0Service-") + name;
}

std::string ControlName(const char* name)
{
    return std::string(name) + " - Service Control";
}

// The name becomes the last part of a registry path, where a separator would make it address a
// different key.
bool ValidName(const char* name)
{
    return name && *name && !std::strpbrk(name, "\\/");
}

StatusBlock* Block(SharedMemory* memory)
{
    return static_cast<StatusBlock*>(SharedMemoryData(memory));
}

// Raises the count once before and once after the write, for example 2 to 3 to 4, so readers see
// an odd number meanwhile. This needs one writer at a time: a second one starting at 3 would make
// the count even in the middle of a write.
void Publish(StatusBlock* block, const SERVICE_STATUS& status)
{
    block->sequence.fetch_add(1);
    block->pid = static_cast<uint32_t>(getpid());
    block->status = status;
    block->sequence.fetch_add(1);
}

// Copies the record and accepts it only if the count was even and did not move: 4 before and 6
// after means a write came between, and the copy is taken again. The limit on attempts ends the
// loop when a writer died halfway and left the count odd. The outputs count only when the result
// is true.
bool Read(StatusBlock* block, SERVICE_STATUS& status, uint32_t& pid)
{
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const uint32_t before = block->sequence.load();
        if (before & 1)
        {
            std::this_thread::yield();
            continue;
        }
        status = block->status;
        pid = block->pid;
        if (block->sequence.load() == before)
            return true;
    }
    return false;
}

// Runs on the thread that is in AgentWindowRunLoop; wParam carries the control code and context is
// the service name.
intptr_t ControlProc(AgentWindow*, uint32_t message, uintptr_t wParam, intptr_t, void* context)
{
    if (message != kControlMessage)
        return 0;
    const std::string name = static_cast<const char*>(context);
    ServiceHandlerFunction handler = nullptr;
    void* handlerContext = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        const auto found = g_dispatches.find(name);
        if (found != g_dispatches.end())
        {
            handler = found->second.handler;
            handlerContext = found->second.context;
        }
    }
    if (!handler)
        return kNoHandler;
    // Called without g_lock, because a handler may report its new state through
    // ServiceManagerSetStatus, which takes the same non-recursive mutex and would deadlock.
    handler(static_cast<uint32_t>(wParam), handlerContext);
    return 0;
}

uint32_t SetString(HKEY key, const char* value, const char* text)
{
    // The stored size includes the terminating null: "abc" is written as 4 bytes.
    return static_cast<uint32_t>(RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text),
                                                static_cast<uint32_t>(std::strlen(text) + 1)));
}

uint32_t SetNumber(HKEY key, const char* value, uint32_t number)
{
    return static_cast<uint32_t>(
        RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&number), sizeof number));
}

} // namespace

// A null name gives the path of the parent key, so the functions here check the name before they
// open or delete anything with it.
std::string ServiceManagerKey(const char* name)
{
    return std::string("SYSTEM\\CurrentControlSet\\Services\\") + (name ? name : "");
}

uint32_t ServiceManagerCreate(const char* name, const char* displayName, const char* imagePath,
                              const char* account)
{
    if (!ValidName(name) || !imagePath)
        return ERROR_INVALID_NAME;
    if (ServiceManagerExists(name))
        return ERROR_SERVICE_EXISTS;
    HKEY key = nullptr;
    uint32_t error =
        static_cast<uint32_t>(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ServiceManagerKey(name).c_str(), 0, nullptr,
                                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    if (error != ERROR_SUCCESS)
        return error;
    // The list is built before the loop starts, so all six values are attempted even if one fails;
    // the loop then keeps the first error.
    for (uint32_t step :
         {SetString(key, "ImagePath", imagePath),
          SetString(key, "DisplayName", displayName ? displayName : name),
          SetString(key, "ObjectName", account ? account : "LocalSystem"),
          SetNumber(key, "Type", SERVICE_WIN32_OWN_PROCESS), SetNumber(key, "Start", SERVICE_AUTO_START),
          SetNumber(key, "ErrorControl", SERVICE_ERROR_NORMAL)})
        if (error == ERROR_SUCCESS)
            error = step;
    RegCloseKey(key);
    // Removes a partly written record, which could otherwise count as an existing service.
    if (error != ERROR_SUCCESS)
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServiceManagerKey(name).c_str());
    return error;
}

// A key without a readable ImagePath string does not count as a service.
bool ServiceManagerExists(const char* name)
{
    std::string imagePath;
    return ServiceManagerImagePath(name, imagePath) == ERROR_SUCCESS;
}

uint32_t ServiceManagerImagePath(const char* name, std::string& imagePath)
{
    if (!ValidName(name))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceManagerKey(name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    uint32_t type = 0, size = 0;
    // The first call asks only for the size, the second fills a buffer of that size.
    int32_t error = RegQueryValueExA(key, "ImagePath", nullptr, &type, nullptr, &size);
    std::string text(size, '\0');
    if (error == ERROR_SUCCESS && size > 0)
        error = RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<uint8_t*>(text.data()),
                                 &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    // Cuts the text at its first null: "abc" stored as 4 bytes comes back with length 3.
    text.resize(std::strlen(text.c_str()));
    imagePath = text;
    return ERROR_SUCCESS;
}

uint32_t ServiceManagerDelete(const char* name)
{
    if (!ServiceManagerExists(name))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    return static_cast<uint32_t>(RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServiceManagerKey(name).c_str()));
}

uint32_t ServiceManagerQuery(const char* name, SERVICE_STATUS* status)
{
    if (!status)
        return ERROR_INVALID_PARAMETER;
    if (!ServiceManagerExists(name))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    *status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    // Without a block no dispatcher is running, and the stopped status set above stands.
    SharedMemory* memory = SharedMemoryOpen(StatusName(name).c_str());
    if (!memory)
        return ERROR_SUCCESS;
    SERVICE_STATUS published{};
    uint32_t pid = 0;
    // The block can outlive its writer while another process has it open, so the writer must still
    // exist. Signal 0 only tests for that, and EPERM means the process exists under another user.
    // A pid of 0 is excluded because kill would then address the caller's own process group and
    // succeed.
    if (SharedMemorySize(memory) >= sizeof(StatusBlock) && Read(Block(memory), published, pid) && pid != 0 &&
        (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
        *status = published;
    SharedMemoryClose(memory);
    return ERROR_SUCCESS;
}

// Returns once the program is launched, not once it serves; until its dispatcher publishes, the
// service still reads stopped.
uint32_t ServiceManagerStart(const char* name)
{
    std::string imagePath;
    if (ServiceManagerImagePath(name, imagePath) != ERROR_SUCCESS)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    SERVICE_STATUS status{};
    if (ServiceManagerQuery(name, &status) == ERROR_SUCCESS && status.dwCurrentState != SERVICE_STOPPED)
        return ERROR_SERVICE_ALREADY_RUNNING;
    std::vector<std::string> words = ProcessSplitCommandLine(imagePath.c_str());
    if (words.empty())
        return ERROR_FILE_NOT_FOUND;
    // The first word is the program and the rest are its arguments; it is copied out before erase
    // shifts the list.
    const std::string program = words.front();
    words.erase(words.begin());
    if (!ProcessStartDetached(program.c_str(), words))
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

uint32_t ServiceManagerControl(const char* name, uint32_t control, SERVICE_STATUS* status)
{
    SERVICE_STATUS current{};
    const uint32_t error = ServiceManagerQuery(name, &current);
    if (error != ERROR_SUCCESS)
        return error;
    // Filled before the control is sent, so the caller has the earlier state even if a later step
    // fails.
    if (status)
        *status = current;
    if (current.dwCurrentState == SERVICE_STOPPED)
        return ERROR_SERVICE_NOT_ACTIVE;
    intptr_t answer = 0;
    if (!AgentWindowSend(ControlName(name).c_str(), kControlMessage, control, 0, &answer))
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (answer == kNoHandler)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (status)
        ServiceManagerQuery(name, status);
    return ERROR_SUCCESS;
}

uint32_t ServiceManagerRunDispatcher(const char* name, ServiceMainFunction main, void* context)
{
    if (!ServiceManagerExists(name) || !main)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // ControlProc receives this string as its context, so it must live until the endpoint is
    // destroyed.
    const std::string serviceName = name;
    AgentWindow* endpoint = AgentWindowCreate(ControlName(name).c_str(), ControlProc,
                                              const_cast<char*>(serviceName.c_str()), 10000);
    // The endpoint comes before the status block, so a second dispatcher of the same name stops
    // here without overwriting the first one's status.
    if (!endpoint)
        return errno == EEXIST ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    SharedMemory* memory = SharedMemoryCreate(StatusName(name).c_str(), sizeof(StatusBlock));
    if (!memory)
    {
        AgentWindowDestroy(endpoint);
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }
    Publish(Block(memory), SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0});
    {
        // The entry must be in place before the service thread starts, or main could not register
        // its handler or set its status.
        std::lock_guard<std::mutex> lock(g_lock);
        g_dispatches[serviceName] = Dispatch{memory, nullptr, nullptr};
    }
    std::thread service(
        [&]
        {
            main(serviceName.c_str(), context);
            // Ends the loop below once main has returned; the loop holds the calling thread until
            // then.
            AgentWindowQuit(endpoint, 0);
        });
    AgentWindowRunLoop(endpoint);
    service.join();
    {
        // Removed before the block is closed, so a late ServiceManagerSetStatus finds no entry
        // instead of writing to unmapped memory.
        std::lock_guard<std::mutex> lock(g_lock);
        g_dispatches.erase(serviceName);
    }
    AgentWindowDestroy(endpoint);
    SharedMemoryClose(memory);
    return ERROR_SUCCESS;
}

// A later call replaces the earlier handler; until the first one, controls are answered with
// kNoHandler.
bool ServiceManagerRegisterHandler(const char* name, ServiceHandlerFunction handler, void* context)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const auto found = name ? g_dispatches.find(name) : g_dispatches.end();
    if (found == g_dispatches.end())
        return false;
    found->second.handler = handler;
    found->second.context = context;
    return true;
}

bool ServiceManagerSetStatus(const char* name, const SERVICE_STATUS& status)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const auto found = name ? g_dispatches.find(name) : g_dispatches.end();
    if (found == g_dispatches.end())
        return false;
    // Still under g_lock, which keeps the block mapped and the writers in turn.
    Publish(Block(found->second.block), status);
    return true;
}
