// The offline trace tools: reading a trace file back, pairing the API calls
// of each component, the split per process and thread, and the HTML report,
// whose pages python's html.parser reads to check that markup in a trace
// line stays text.
#include "foundation/helper/AdminDispatch.h"
#include "foundation/trace/TraceCalls.h"
#include "foundation/trace/TraceEntry.h"
#include "foundation/trace/TraceReport.h"
#include "foundation/trace/TraceSplit.h"
#include "platform/support/TestEnvironment.h"
#include "support/PythonOracle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// A missing file gives an empty string rather than an error, so an output that was not written
// shows up as a text mismatch. Binary mode keeps the line ends as they are on disk.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One trace line as the trace library writes it.
std::string Line(unsigned process, const char* thread, unsigned ms, const std::string& message)
{
    char header[64];
    // The process number is padded to four decimal digits and the milliseconds are split into
    // clock fields: 3723004 becomes 01.02.03.004. The thread is passed as text, so a test chooses
    // its exact spelling.
    std::snprintf(header, sizeof header, "[%.4u:%s] %.2u.%.2u.%.2u.%.3u ", process, thread, ms / 3600000,
                  ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return header + message + "\n";
}

// The list after all passes, as the report command builds it.
TraceEntry* Analyse(const std::string& path)
{
    // The caller owns the returned list and releases it through its head with TraceEntryFree.
    return TraceAnalyseFile(path.c_str());
}

// Collects the call nodes in list order by leaving out plain lines and process nodes. The pointers
// are borrowed from the list, so they must not be used after TraceEntryFree.
std::vector<const TraceEntry*> Calls(const TraceEntry* head)
{
    std::vector<const TraceEntry*> calls;
    for (; head; head = head->next)
        if (head->kind != TRACE_ENTRY_LINE && head->kind != TRACE_ENTRY_PROCESS)
            calls.push_back(head);
    return calls;
}

// Every start tag of the report's pages, sorted, on the first line; then
// each text run that holds "alert".
const char kHtmlScript[] = "import sys,os\n"
                           "from html.parser import HTMLParser\n"
                           "tags=set(); data=[]\n"
                           "class P(HTMLParser):\n"
                           "  def handle_starttag(s,t,a): tags.add(t)\n"
                           "  def handle_data(s,d): data.append(d)\n"
                           "for r,_,fs in os.walk(sys.argv[1]):\n"
                           "  for f in sorted(fs):\n"
                           "    if f.endswith('.html'):\n"
                           "      p=P(); p.feed(open(os.path.join(r,f),encoding='utf-8').read()); p.close()\n"
                           "print(' '.join(sorted(tags)))\n"
                           "for d in data:\n"
                           "  if 'alert' in d: print(d.strip())\n";

class TraceAnalysisTest : public ::testing::Test
{
protected:
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = m_folder / name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a tool opens the path. A file of the same name is replaced.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // GoogleTest builds a new fixture object for each test, so every test has a folder of its own.
    // The tools put their output beside the trace, hence here too.
    ScopedTempFolder m_folder;
};

TEST_F(TraceAnalysisTest, ParsingKeepsHeaderedLinesWithTheirTimes)
{
    // Only two of the four lines become entries: the dump continuation has no header and the third
    // line has a header but no text. The first time is 46800000 + 2700000 + 7123 = 49507123 ms.
    const std::string path =
        Write("t.log", Line(12, "1a2b", 13 * 3600000 + 45 * 60000 + 7123, "Pkcs11 - C_Sign ...") +
                           "    30 31 32 33 continuation of a dump\n" + "[0012:1a2b] 13.45.07.124 \n" +
                           "[0345:0003] 12345.250 short time\r\n");
    TraceEntry* head = TraceParseFile(path.c_str());
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(12u, head->processId);
    // The process field is read as decimal, the thread field as hexadecimal.
    EXPECT_EQ(0x1a2bu, head->threadId);
    EXPECT_EQ(49507123u, head->time);
    EXPECT_EQ("Pkcs11 - C_Sign ...", head->text);
    ASSERT_NE(nullptr, head->next);
    EXPECT_EQ(345u, head->next->processId);
    // The short time form is seconds and milliseconds, so 12345.250 is 12345250 ms. The carriage
    // return before the line end is not part of the text checked next.
    EXPECT_EQ(12345250u, head->next->time);
    EXPECT_EQ("short time", head->next->text);
    EXPECT_EQ(nullptr, head->next->next);
    TraceEntryFree(head);
    // A file that cannot be opened gives a null list, which callers have to check before using the
    // head.
    EXPECT_EQ(nullptr, TraceParseFile((m_folder / "missing.log").c_str()));
}

TEST_F(TraceAnalysisTest, SplitWritesOneFilePerProcessOrPerThread)
{
    const std::string trace = Line(12, "1a2b", 1000, "first") + Line(345, "0003", 2000, "other process") +
                              Line(12, "0007", 3723004, "second thread") + Line(12, "1a2b", 4000, "third");
    const std::string path = Write("run.trace.log", trace);
    // This file has the name the split is about to use. The exact comparison below fails if the
    // old line survives, so the split has to replace the file and not append to it.
    Write("run_0012.txt", "left from an earlier run\n");

    EXPECT_EQ(0, AdminDispatch(("-tracesplit " + path).c_str(), ADMIN_SOURCE_COMMAND_LINE));
    // The output name takes the trace name up to its first dot, run from run.trace.log, and adds
    // the padded process number. Lines keep their order, with both threads of process 12 mixed as
    // in the trace.
    EXPECT_EQ("[0012:1a2b] 00.00.01.000 first\n[0012:0007] 01.02.03.004 second thread\n"
              "[0012:1a2b] 00.00.04.000 third\n",
              ReadAll(m_folder / "run_0012.txt"));
    EXPECT_EQ("[0345:0003] 00.00.02.000 other process\n", ReadAll(m_folder / "run_0345.txt"));

    // The word thread before the path adds the thread to each output name, so process 12 now gives
    // two files.
    AdminDispatch(("-tracesplit thread " + path).c_str(), ADMIN_SOURCE_COMMAND_LINE);
    EXPECT_EQ("[0012:1a2b] 00.00.01.000 first\n[0012:1a2b] 00.00.04.000 third\n",
              ReadAll(m_folder / "run_0012_1a2b.txt"));
    EXPECT_EQ("[0012:0007] 01.02.03.004 second thread\n", ReadAll(m_folder / "run_0012_0007.txt"));
    EXPECT_EQ("[0345:0003] 00.00.02.000 other process\n", ReadAll(m_folder / "run_0345_0003.txt"));
}

TEST_F(TraceAnalysisTest, EntryLinesPairWithTheResultLineOfTheirThread)
{
    // This is 86399990 ms, written as 23.59.59.990. The result line at 5 ms makes the unsigned
    // 32-bit difference 4208567311, which the duration check further down expects.
    const unsigned beforeMidnight = 24 * 3600000 - 10;
    const std::string trace =
        Line(7, "0001", 100, "Helper - Calling application: '/opt/app/signer'") +
        Line(7, "0001", 110, "Pkcs11 - C_Login ...") + Line(7, "0002", 115, "Pkcs11 - Return CKR_OK") +
        Line(7, "0002", 117, "Reader - other thread's line") +
        Line(7, "0001", 130, "Pkcs11 - Return CKR_PIN_INCORRECT") +
        Line(7, "0001", 140, "Pkcs11 - C_Logout ...") + Line(7, "0001", 150, "Pkcs11 - C_Sign ...xy") +
        Line(7, "0001", 160, "CSP - SignHash ...") +
        Line(7, "0001", 190, "CSP - SignHash ... (0x00000000, OK)") +
        Line(7, "0001", beforeMidnight, "Supervisor - DetectCard ...") +
        Line(7, "0001", 5, "Supervisor - DetectCard ... done") +
        Line(7, "0001", 200, "Web - Invoke Sign ...") + Line(7, "0001", 260, "Web - Invoke Sign ... 0") +
        Line(8, "0001", 300, "Pkcs11 - C_GetInfo ...");
    TraceEntry* head = Analyse(Write("calls.log", trace));
    ASSERT_NE(nullptr, head);

    // Process nodes first: the named one and an unnamed one.
    std::vector<std::pair<uint32_t, std::string>> processes;
    // The process nodes stand together at the head of the list, so the loop ends at the first node
    // of another kind. Process 8 comes before process 7 although its line is last in the trace,
    // and it is UNKNOWN because no line names its application.
    for (const TraceEntry* e = head; e && e->kind == TRACE_ENTRY_PROCESS; e = e->next)
        processes.emplace_back(e->processId, e->name);
    EXPECT_EQ((std::vector<std::pair<uint32_t, std::string>>{{8, "UNKNOWN"}, {7, "/opt/app/signer"}}),
              processes);

    const std::vector<const TraceEntry*> calls = Calls(head);
    // The four are C_Login, SignHash, DetectCard and Invoke Sign. C_GetInfo of process 8 has no
    // result line and stays a plain line.
    ASSERT_EQ(4u, calls.size());
    // The result of the other thread did not close C_Login; C_Logout has no
    // result and C_Sign's entry line is not one (two characters after " ...").
    EXPECT_EQ("C_Login", calls[0]->name);
    EXPECT_EQ("CKR_PIN_INCORRECT", calls[0]->result);
    // The duration is result time minus entry time, 130 - 110. The line at 115 belongs to thread
    // 0002 and must not end the call.
    EXPECT_EQ(20u, calls[0]->time);
    EXPECT_EQ(TRACE_ENTRY_PKCS11, calls[0]->kind);
    EXPECT_EQ("SignHash", calls[1]->name);
    // The parentheses around a CSP result are stripped, while the results of the other components
    // are the bare text after the dots.
    EXPECT_EQ("0x00000000, OK", calls[1]->result);
    EXPECT_EQ(TRACE_ENTRY_CSP, calls[1]->kind);
    EXPECT_EQ(TRACE_ENTRY_SUPERVISOR, calls[2]->kind);
    EXPECT_EQ("done", calls[2]->result);
    // Across midnight the duration wraps.
    EXPECT_EQ(static_cast<uint32_t>(5u - beforeMidnight), calls[2]->time);
    EXPECT_EQ("Invoke Sign", calls[3]->name);
    EXPECT_EQ("0", calls[3]->result);
    EXPECT_EQ(60u, calls[3]->time);

    // The other thread's lines now follow C_Login's result line.
    const TraceEntry* result = calls[0]->match;
    // The match pointer leads from a call node to its result line. The call node is an extra node
    // placed before its entry line, so the entry line itself is still found at next.
    ASSERT_NE(nullptr, result);
    EXPECT_EQ("Pkcs11 - Return CKR_PIN_INCORRECT", result->text);
    EXPECT_EQ("Pkcs11 - C_Login ...", calls[0]->next->text);
    EXPECT_EQ(result, calls[0]->next->next);
    ASSERT_NE(nullptr, result->next);
    EXPECT_EQ("Pkcs11 - Return CKR_OK", result->next->text);
    EXPECT_EQ("Reader - other thread's line", result->next->next->text);
    TraceEntryFree(head);
}

TEST_F(TraceAnalysisTest, ReportShowsMarkupOfTheTraceAsText)
{
    const std::string evil = "<script>alert('x')</script>";
    // Markup is planted in the three places a trace can bring it into a page: the application
    // name, a plain line and a call result.
    std::string trace =
        Line(9, "0001", 0, "Helper - Calling application: '/tmp/<img src=y onerror=alert(2)>.exe'") +
        Line(9, "0001", 10, "CSP - AcquireContext ...") +
        Line(9, "0001", 11, "CSP - container " + evil + " & more") +
        Line(9, "0001", 20, "CSP - AcquireContext ... (<img src=x onerror=alert(1)>)");
    TraceSummaryCommand(Write("evil.log", trace).c_str());

    const std::string index = ReadAll(m_folder / "index.html");
    // Only the last part of the application path is shown, and the folder is named by the unpadded
    // process number. The 10 ms come from the one call, 20 - 10, not from the 20 ms the trace
    // spans.
    EXPECT_NE(std::string::npos,
              index.find("<A HREF='9/index.html'>&lt;img src=y onerror=alert(2)&gt;.exe</A> [9] 10 ms<BR>"))
        << index;
    EXPECT_NE(std::string::npos, ReadAll(m_folder / "style.css").find("A:hover"));
    const std::string page = ReadAll(m_folder / "9/index.html");
    EXPECT_NE(std::string::npos,
              page.find("[0001] <A HREF='3_0[1].html'>CryptAcquireContext (<FONT COLOR=red>"));

    // A real HTML parser finds only the report's own elements and sees the
    // trace's markup as text.
    const std::string parsed = pythonoracle::Run(kHtmlScript, m_folder.Path());
    // The text runs follow the order in which the pages are read: the top index, then the call
    // page 3_0[1].html, then the process page, whose name sorts after it.
    EXPECT_EQ("a body br font html link\n"
              "<img src=y onerror=alert(2)>.exe\n"
              "CSP - container " +
                  evil +
                  " & more\n"
                  "CSP - AcquireContext ... (<img src=x onerror=alert(1)>)\n"
                  "Helper - Calling application: '/tmp/<img src=y onerror=alert(2)>.exe'\n"
                  "<img src=x onerror=alert(1)>\n",
              parsed);
}

TEST_F(TraceAnalysisTest, CallsNestedFiveDeepGetPagesDownToDepthFour)
{
    std::string trace;
    // The entry lines are at 0 to 4 ms and the returns at 10 to 14 ms, all on one thread, so the
    // calls can only be paired by their order.
    for (unsigned level = 0; level < 5; ++level)
        trace += Line(3, "0001", level, "Pkcs11 - C_GetSlotList ...");
    for (unsigned level = 0; level < 5; ++level)
        trace += Line(3, "0001", 10 + level, "Pkcs11 - Return CKR_OK");
    trace += Line(3, "0001", 20, "Pkcs11 - C_Finalize ...");
    TraceSummaryCommand(Write("deep.log", trace).c_str());

    // The first "Return" after an entry line closes its call, so each call
    // holds the next one.
    for (unsigned depth = 1; depth <= 4; ++depth)
        EXPECT_TRUE(std::filesystem::exists(
            m_folder / ("3/4_" + std::to_string(depth - 1) + "[" + std::to_string(depth) + "].html")))
            << depth;
    // The pages are named 4_0[1] to 4_3[4], with the depth in brackets. The fifth call gets no
    // page of its own, which bounds the nesting of pages.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "3/4_4[5].html"));
    // The depth-4 page shows the fifth call as plain lines, and C_Finalize
    // without a result is a plain line of the process page.
    const std::string deepest = ReadAll(m_folder / "3/4_3[4].html");
    // Without a page for the fifth call there must be no link to one.
    EXPECT_EQ(std::string::npos, deepest.find("<A HREF"));
    EXPECT_NE(std::string::npos, deepest.find("<BR>\nPkcs11 - C_GetSlotList ...<BR>"));
    const std::string process = ReadAll(m_folder / "3/index.html");
    EXPECT_NE(std::string::npos, process.find("Pkcs11 - C_Finalize ...<BR>"));
    // The total is 10 ms, from the first entry at 0 to the first return at 10. C_Finalize at 20 ms
    // adds nothing, as it has no result.
    EXPECT_NE(std::string::npos, ReadAll(m_folder / "index.html").find("UNKNOWN</A> [3] 10 ms<BR>"));
}

} // namespace
