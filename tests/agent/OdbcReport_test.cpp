// The database report against a real SQLite file through unixODBC and
// Debian's SQLite ODBC driver (a private odbcinst.ini/odbc.ini); sqlite3
// reads the rows back.  Skipped where the driver is not installed.
#include "agent/OdbcReport.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

// The leak checker's switches, present in an instrumented tree only.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace
{

// The driver manager keeps process-wide caches in libraries it loads and
// unloads again, which the leak checker then reports at the end of the
// program: the calls into it are left out of the leak check (the report's
// own handles are freed all the same).
struct LeakCheckOff
{
    LeakCheckOff()
    {
        if (__lsan_disable)
            __lsan_disable();
    }
    ~LeakCheckOff()
    {
        if (__lsan_enable)
            __lsan_enable();
    }
};

int Report(const char* command)
{
    LeakCheckOff off;
    return OdbcReportCommand(command);
}

int Insert(const std::string& table, const std::vector<std::string>& values)
{
    LeakCheckOff off;
    return OdbcExecuteInsert("uvntest", "", "", table, values);
}

constexpr const char* kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

class OdbcReportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char folder[] = "/tmp/uvn-odbc-XXXXXX";
        Folder() = mkdtemp(folder);
        std::ofstream(Folder() + "/odbcinst.ini") << "[SQLite3]\nDriver=" << kDriver << "\n";
        std::ofstream(Folder() + "/odbc.ini")
            << "[uvntest]\nDriver=SQLite3\nDatabase=" << Folder() << "/events.db\n";
        // The driver manager reads these when it first connects.
        setenv("ODBCSYSINI", Folder().c_str(), 1);
        setenv("ODBCINI", (Folder() + "/odbc.ini").c_str(), 1);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + Folder() + "'").c_str()); }
    void SetUp() override
    {
        if (access(kDriver, R_OK) != 0)
            GTEST_SKIP() << "no SQLite ODBC driver (libsqliteodbc)";
        Sql("DROP TABLE IF EXISTS events; DROP TABLE IF EXISTS \"ev\"\"il\"; DROP TABLE IF EXISTS ev;"
            "CREATE TABLE events (result TEXT, code TEXT, host TEXT, number TEXT, info TEXT, at TEXT);"
            "CREATE TABLE \"ev\"\"il\" (result, code, host, number, info, at);"
            "CREATE TABLE ev (result, code, host, number, info, at);");
    }
    static std::string& Folder()
    {
        static std::string folder;
        return folder;
    }
    // What sqlite3 prints for the statement ('|' between columns).
    static std::string Sql(const std::string& statement)
    {
        std::ofstream(Folder() + "/statement.sql") << statement << "\n";
        // sqlite3 runs without the sanitizer runtime that an instrumented
        // tree preloads for the children of its tests.
        const std::string command =
            "env -u LD_PRELOAD sqlite3 '" + Folder() + "/events.db' < '" + Folder() + "/statement.sql'";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            char buffer[512];
            while (size_t got = fread(buffer, 1, sizeof buffer, pipe))
                out.append(buffer, got);
            pclose(pipe);
        }
        return out;
    }
    static std::string Host()
    {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        return host;
    }
};

TEST(OdbcReportCodes, WordsMapToCodesWithoutCase)
{
    const struct
    {
        const char* word;
        int code;
    } kCases[] = {{"LOGON", 10},  {"Logon", 10},  {"logoff", 11}, {"LOCK", 12}, {"unlock", 13},
                  {"INSERT", 14}, {"Remove", 15}, {"LOGONX", 0},  {"", 0},      {nullptr, 0}};
    for (const auto& c : kCases)
        EXPECT_EQ(OdbcEventCode(c.word), c.code) << (c.word ? c.word : "(null)");
    EXPECT_EQ(OdbcQuoteIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST_F(OdbcReportTest, WritesTheSixBuiltValuesAsOneRow)
{
    TraceCapture trace;
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(Report("-report Lock -result 3 -number 1234 -info \"at desk\" -database -connection "
                     "uvntest -table events -username u -password secret9"),
              0);
    const std::string row = Sql("SELECT result, code, host, number, info FROM events;");
    EXPECT_EQ(row, "3|12|" + Host() + "|1234|at desk\n");
    // The time is UTC and of this run.
    const std::string at = Sql("SELECT strftime('%s', at) FROM events;");
    const long stamp = std::atol(at.c_str());
    EXPECT_GE(stamp, static_cast<long>(before));
    EXPECT_LE(stamp, static_cast<long>(std::time(nullptr)));
    EXPECT_TRUE(trace.Contains("ODBC - Execute insert command successful"));
    EXPECT_FALSE(trace.Contains("secret9"));
}

TEST_F(OdbcReportTest, HostileValuesAreStoredAsGivenAndChangeNoStatement)
{
    // An info text with a quote, an SQL terminator and option-like words:
    // stored as given, the result stays the built one.
    ASSERT_EQ(Report("-report INSERT -result 1 -info \"it's -arg0 7'); DROP TABLE ev;--\" -database "
                     "-connection uvntest -table events"),
              0);
    EXPECT_EQ(Sql("SELECT result, code, info FROM events;"), "1|14|it's -arg0 7'); DROP TABLE ev;--\n");
    // Double quotes in values and in the table name reach that table only.
    ASSERT_EQ(Insert("ev\"il", {"0", "14", "h", "1\"2", "\"x\"); DROP TABLE ev;--", "t"}), 0);
    EXPECT_EQ(Sql("SELECT number, info FROM \"ev\"\"il\";"), "1\"2|\"x\"); DROP TABLE ev;--\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM ev;"), "0\n");
}

TEST_F(OdbcReportTest, CallersArgumentsOverrideTheLeadingValues)
{
    // The leading run counts: -arg0 and -arg1 replace, -arg3 after the gap
    // does not.
    ASSERT_EQ(Report("-report REMOVE -number 55 -arg0 9 -arg1 99 -arg3 zz -database -connection "
                     "uvntest -table events"),
              0);
    EXPECT_EQ(Sql("SELECT result, code, number FROM events;"), "9|99|55\n");
}

TEST_F(OdbcReportTest, AWrongSourceOrTableWritesNothing)
{
    TraceCapture trace;
    EXPECT_EQ(Report("-report LOGON -database -connection nosuchsource -table events"), -1);
    EXPECT_EQ(Report("-report LOGON -database -table events"), -1);
    EXPECT_EQ(Report("-report LOGON -database -connection uvntest -table missing"), -1);
    EXPECT_TRUE(trace.Contains("ODBC - Failed to execute insert command"));
    EXPECT_EQ(Sql("SELECT count(*) FROM events;"), "0\n");
}

} // namespace
