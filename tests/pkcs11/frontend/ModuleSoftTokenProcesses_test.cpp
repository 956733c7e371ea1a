// Processes that share one soft-token file, each driving the built module
// through its function list as applications do: writers start together on a
// token that has no file yet (the first login of one of them sets the PIN),
// create objects up to the file's limit of 128, destroy some of their own by
// the handles they were given and create again.  Whatever another process
// wrote in between, every object a writer was told about is in the file at
// the end, every object it destroyed is gone, and the file loads.  A writer
// killed at a random moment leaves the file whole and the lock free.
//
// Each writer is a child forked before any module is loaded; it reports
// each acknowledged change as one line on a pipe shared by all writers.
#include "ModuleFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const char kPin[] = "3141";

CK_UTF8CHAR_PTR Pin()
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin));
}

void Report(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    // Shorter than PIPE_BUF: the lines of the writers never mix.
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
}

// The life of one writer process; its exit status names the step that
// failed.  Every third object is private.
int Writer(int index, int creates, int start, int reports)
{
    char go;
    if (read(start, &go, 1) < 0)
        return 10;
    LoadedModule module;
    CK_FUNCTION_LIST* functions = module.Functions();
    if (!functions || functions->C_Initialize(nullptr) != CKR_OK)
        return 11;
    CK_SESSION_HANDLE session = 0;
    if (functions->C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return 12;
    CK_RV rv = functions->C_Login(session, CKU_USER, Pin(), sizeof kPin - 1);
    if (rv != CKR_OK)
    {
        Report(reports, "! login " + std::to_string(rv));
        return 13;
    }
    std::mt19937 random(static_cast<unsigned>(getpid()));
    std::vector<std::pair<std::string, CK_OBJECT_HANDLE>> live;
    for (int k = 0; k < creates;)
    {
        const std::string label = "w" + std::to_string(index) + "-" + std::to_string(k);
        const CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL isPrivate = k % 3 == 0 ? CK_TRUE : CK_FALSE;
        const std::string value(40 + k % 50, static_cast<char>('a' + index));
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&dataClass), sizeof dataClass},
            {CKA_TOKEN, &yes, 1},
            {CKA_PRIVATE, &isPrivate, 1},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            {CKA_VALUE, const_cast<char*>(value.data()), value.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        rv = functions->C_CreateObject(session, attributes, 5, &handle);
        if (rv == CKR_OK)
        {
            Report(reports, "+" + label);
            live.emplace_back(label, handle);
            ++k;
            continue;
        }
        if (rv != CKR_DEVICE_MEMORY)
        {
            Report(reports, "! create " + std::to_string(rv));
            return 14;
        }
        // The file is full: some of this writer's own objects go, any of
        // them, by the handle the module gave at their creation.
        if (live.empty())
        {
            usleep(1000);
            continue;
        }
        for (size_t drop = 1 + live.size() / 3; drop > 0 && !live.empty(); --drop)
        {
            const size_t pick = random() % live.size();
            rv = functions->C_DestroyObject(session, live[pick].second);
            if (rv != CKR_OK)
            {
                Report(reports, "! destroy " + live[pick].first + " " + std::to_string(rv));
                return 15;
            }
            Report(reports, "-" + live[pick].first);
            live.erase(live.begin() + static_cast<long>(pick));
        }
    }
    functions->C_Finalize(nullptr);
    return 0;
}

class SoftTokenProcesses : public ::testing::Test
{
protected:
    // The token lives in memory where it can: every write flushes the file
    // to the disk, and what is tested here is the sharing, not the disk.
    void SetUp() override
    {
        std::string folder = "/dev/shm/uvn-shared-XXXXXX";
        if (access("/dev/shm", W_OK) == 0 && mkdtemp(folder.data()))
            m_folder = folder;
        else
            m_folder = m_config.Folder();
        m_path = m_folder + "/shared.tkn";
        m_config.Local("[SoftToken]\n1=" + m_path + "\n");
    }
    void TearDown() override
    {
        if (m_folder != m_config.Folder())
            std::filesystem::remove_all(m_folder);
    }

    struct Run
    {
        // Per writer: the labels acknowledged and not destroyed.
        std::map<int, std::set<std::string>> live;
        std::map<int, int> creates;
        std::map<int, int> status;
        std::vector<std::string> errors;
        // The label the killed writer may have had in flight.
        std::string inFlight;
    };

    // Starts the writers together and collects their reports; the writer
    // victim (or none, -1) is killed after killAfter of its reports.
    Run Start(int writers, int creates, int victim = -1, int killAfter = 0)
    {
        Run run;
        int start[2];
        int reports[2];
        EXPECT_EQ(pipe(start), 0);
        EXPECT_EQ(pipe(reports), 0);
        std::map<int, pid_t> children;
        for (int index = 0; index < writers; ++index)
        {
            const pid_t child = fork();
            if (child == 0)
            {
                close(start[1]);
                close(reports[0]);
                _exit(Writer(index, creates, start[0], reports[1]));
            }
            children[index] = child;
        }
        close(start[0]);
        close(reports[1]);
        // All go at once: the closed pipe ends every writer's wait.
        close(start[1]);
        std::map<int, int> reported;
        std::string pending;
        char buffer[4096];
        for (;;)
        {
            const ssize_t got = read(reports[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos)
            {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line[0] == '!')
                {
                    run.errors.push_back(line);
                    continue;
                }
                const std::string label = line.substr(1);
                const int index = std::stoi(label.substr(1, label.find('-') - 1));
                if (line[0] == '+')
                {
                    run.live[index].insert(label);
                    ++run.creates[index];
                }
                else
                    run.live[index].erase(label);
                if (index == victim && ++reported[index] == killAfter)
                    kill(children[index], SIGKILL);
            }
        }
        close(reports[0]);
        // Reports already on their way when the kill came are counted: the
        // writer creates its labels in order.
        if (victim >= 0)
            run.inFlight = "w" + std::to_string(victim) + "-" + std::to_string(run.creates[victim]);
        for (const auto& [index, child] : children)
        {
            int status = 0;
            waitpid(child, &status, 0);
            run.status[index] = status;
        }
        return run;
    }

    // The labels of the data objects in the file, read by a module of
    // this process loaded afterwards; empty when the token does not load.
    std::multiset<std::string> FileLabels(bool* writable)
    {
        std::multiset<std::string> labels;
        LoadedModule module;
        CK_FUNCTION_LIST* functions = module.Functions();
        EXPECT_NE(functions, nullptr);
        if (!functions || functions->C_Initialize(nullptr) != CKR_OK)
            return labels;
        CK_TOKEN_INFO info;
        EXPECT_EQ(functions->C_GetTokenInfo(100, &info), CKR_OK);
        *writable = (info.flags & CKF_WRITE_PROTECTED) == 0;
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(functions->C_OpenSession(100, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        EXPECT_EQ(functions->C_Login(session, CKU_USER, Pin(), sizeof kPin - 1), CKR_OK);
        EXPECT_EQ(functions->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE handles[256];
        CK_ULONG count = 0;
        EXPECT_EQ(functions->C_FindObjects(session, handles, 256, &count), CKR_OK);
        functions->C_FindObjectsFinal(session);
        for (CK_ULONG i = 0; i < count; ++i)
        {
            char label[64] = {};
            CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof label - 1};
            EXPECT_EQ(functions->C_GetAttributeValue(session, handles[i], &read, 1), CKR_OK);
            labels.insert(label);
        }
        functions->C_Finalize(nullptr);
        return labels;
    }

    // The temporary copies of writers beside the file.
    size_t Copies() const
    {
        size_t copies = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            copies += entry.path().filename().string().rfind("shared.tkn.~", 0) == 0;
        return copies;
    }

    bool LockIsFree() const
    {
        const int fd = open((m_path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            close(fd);
        return free;
    }

    PrivateConfiguration m_config;
    std::string m_folder;
    std::string m_path;
};

// Scaled so that a run takes a few seconds on two cores; every writer
// fills the file past its limit several times.
TEST_F(SoftTokenProcesses, EveryAcknowledgedObjectOfEveryWriterIsInTheFile)
{
    const struct
    {
        int writers;
        int creates;
    } cases[] = {{2, 80}, {4, 40}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.writers) + " writers");
        std::filesystem::remove(m_path);
        const Run run = Start(c.writers, c.creates);
        EXPECT_TRUE(run.errors.empty()) << run.errors.front();
        std::multiset<std::string> expected = {"Soft Token Info"};
        for (int index = 0; index < c.writers; ++index)
        {
            EXPECT_TRUE(WIFEXITED(run.status.at(index)) && WEXITSTATUS(run.status.at(index)) == 0)
                << index << ": " << run.status.at(index);
            EXPECT_EQ(run.creates.at(index), c.creates) << index;
            expected.insert(run.live.at(index).begin(), run.live.at(index).end());
        }
        bool writable = false;
        const std::multiset<std::string> labels = FileLabels(&writable);
        EXPECT_TRUE(writable);
        // Nothing lost, nothing destroyed come back, one token-info object.
        EXPECT_EQ(labels, expected) << labels.size() - 1 << " objects in the file, " << expected.size() - 1
                                    << " acknowledged and not destroyed";
        size_t creates = 0;
        for (const auto& [index, count] : run.creates)
            creates += static_cast<size_t>(count);
        const std::string key = std::to_string(c.writers) + "writers";
        RecordProperty(key + "Acknowledged", static_cast<int>(creates));
        RecordProperty(key + "Live", static_cast<int>(expected.size() - 1));
        RecordProperty(key + "InFile", static_cast<int>(labels.size() - 1));
        EXPECT_EQ(Copies(), 0u);
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(SoftTokenProcesses, AKilledWriterLeavesTheFileWholeAndTheLockFree)
{
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        std::filesystem::remove(m_path);
        const int killAfter = 5 + static_cast<int>(random() % 35);
        const Run run = Start(3, 45, 0, killAfter);
        EXPECT_TRUE(run.errors.empty()) << run.errors.front();
        ASSERT_TRUE(WIFSIGNALED(run.status.at(0)) || WIFEXITED(run.status.at(0)));
        for (int index = 1; index < 3; ++index)
            EXPECT_TRUE(WIFEXITED(run.status.at(index)) && WEXITSTATUS(run.status.at(index)) == 0)
                << index << ": " << run.status.at(index);
        EXPECT_TRUE(LockIsFree());

        bool writable = false;
        std::multiset<std::string> labels = FileLabels(&writable);
        EXPECT_TRUE(writable);
        EXPECT_EQ(labels.count("Soft Token Info"), 1u);
        // The survivors' objects exactly.  Of the killed writer's: its
        // acknowledged objects but the one it may have been destroying when
        // it died, and at most the one it may have been creating.
        for (int index = 1; index < 3; ++index)
            for (const std::string& label : run.live.at(index))
                EXPECT_EQ(labels.count(label), 1u) << label;
        size_t missing = 0;
        for (const std::string& label : run.live.at(0))
        {
            EXPECT_LE(labels.count(label), 1u) << label;
            missing += labels.count(label) == 0;
        }
        EXPECT_LE(missing, 1u);
        size_t others = 0;
        for (const std::string& label : labels)
            if (label != "Soft Token Info" && !run.live.at(0).count(label) && !run.live.at(1).count(label) &&
                !run.live.at(2).count(label))
            {
                EXPECT_EQ(label, run.inFlight);
                ++others;
            }
        EXPECT_LE(others, 1u);
        // The copy a killed writer may have left went at that load.
        EXPECT_EQ(Copies(), 0u);
    }
}

} // namespace
