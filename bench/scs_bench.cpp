// What the signing service adds to a signature: POST /sign of a SHA-256
// digest (detached CMS) over a kept-alive loopback connection, against the
// engine's own Sign with the same properties through CWrapperWeb, in the
// same process, alternating, both with the PIN given by [SimulatePin] and
// asked for every signature.  The service's share includes its fresh
// engine per request ("Reload").  Goal: the service adds under 5 ms.
//
//   scs_bench [ROUNDS]     (run by bench/scs-bench.sh, which makes the
//                           configuration, the token and the simulated PIN)
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "plugin/CWrapperWeb.h"
#include "plugin/ScsService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Ends the process through std::exit, which does not unwind the stack, so ScsStop, the engine's
// Finalize and the Connection destructor in main are not reached after a failure. Being noreturn,
// it also lets ServicePort end without a return value.
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "scs_bench: %s\n", what.c_str());
    std::exit(1);
}

// [SCS] Host of the local configuration: the port.
int ServicePort()
{
    // The file is reopened every 100 ms, up to 100 times, so the wait for the Host line lasts
    // about 10 seconds. With the variable unset the loop is skipped and the failure comes at once.
    const char* local = std::getenv("uvnconfiglocal");
    for (int i = 0; i < 100 && local; ++i)
    {
        std::ifstream in(local);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Host=127.0.0.1:", 0) == 0)
                return std::atoi(line.c_str() + 15);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Fail("the service did not start");
}

// Owns one socket for its whole life, so the cost of connecting stays out of the timed requests.
class Connection
{
public:
    explicit Connection(int port) : m_fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket call is caught here too, as connect refuses the descriptor -1.
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            Fail("no connection to the service");
    }
    ~Connection() { close(m_fd); }
    // One request, the whole answer back (its body).
    std::string Ask(const std::string& request)
    {
        // A partial send counts as a failure, since nothing sends the rest. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE that would kill the process.
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            Fail("send");
        std::string answer;
        char buffer[65536];
        for (;;)
        {
            // recv may split the answer anywhere, so the header end is searched again after each
            // piece.
            const size_t head = answer.find("\r\n\r\n");
            if (head != std::string::npos)
            {
                const size_t at = answer.find("Content-Length: ");
                const size_t length =
                    at == std::string::npos ? 0 : std::strtoul(answer.c_str() + at + 16, nullptr, 10);
                // The 4 is the blank line's "\r\n\r\n": with head at 100 and a length of 250, the
                // answer is complete at 354 bytes. Without a Content-Length the body is taken as
                // empty.
                if (answer.size() >= head + 4 + length)
                    return answer.substr(head + 4, length);
            }
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                Fail("the service closed the connection");
            answer.append(buffer, static_cast<size_t>(got));
        }
    }

private:
    int m_fd;
};

// Takes a copy, so the caller's order survives the sort. An even count gives the upper middle
// value: of 40 times, the 21st smallest.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Zero, a negative number or text that is not a number gives one round, so the medians have at
    // least one value.
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 40);
    ProductIdentityInitFrom(UVN_BIN_DIR "/uvn.so");
    TraceStart("Admin");
    unsigned char digest[32];
    unsigned int digestLength = 0;
    EVP_Digest("scs bench", 9, digest, &digestLength, EVP_sha256(), nullptr);
    char content[64];
    // 32 bytes become 44 Base64 characters and a terminating NUL, which fits the 64 and lets
    // content serve as a C string below.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(content), digest, 32);
    const char* const origin = "https://localhost";
    const std::string body =
        std::string("{\"content\": \"") + content +
        "\", \"contentType\": \"digest\", \"hashAlgorithm\": \"SHA256\", \"signatureType\": "
        "\"pkcs7\"}";
    // Built once, outside the timing. HTTP/1.1 keeps the connection open by default, which the
    // repeated Ask calls rely on.
    const std::string request =
        "POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(origin) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;

    // Must come before ServicePort, which waits for the port.
    if (!ScsStart("-signsrv start"))
        Fail("the service thread did not start");
    Connection connection(ServicePort());
    CWrapperWeb engine;
    if (engine.Initialize(nullptr, nullptr, nullptr, nullptr) != 0)
        Fail("no engine");
    // All properties are set again on each call, so their cost and that of reading the signature
    // count in the direct time.
    auto direct = [&]
    {
        engine.SetProperty("Server", origin);
        engine.SetProperty("Base64", "true");
        engine.SetProperty("UrlEncode", "false");
        engine.SetProperty("IncludeRootCaCert", "true");
        engine.SetProperty("IncludeCaCert", "true");
        engine.SetProperty("Dialog", "true");
        engine.SetProperty("Digested", "true");
        engine.SetProperty("Algorithm", "2.16.840.1.101.3.4.2.1");
        engine.SetProperty("Data", content);
        engine.SetProperty("Authentication", "false");
        if (engine.Invoke("Sign") != 0)
            Fail("the engine's Sign failed");
        const char* signature = engine.GetProperty("Signature");
        if (!signature || !*signature)
            Fail("the engine gave no signature");
    };
    auto service = [&]
    {
        const std::string answer = connection.Ask(request);
        // Matches the exact spelling, with one space after the colon.
        if (answer.find("\"status\": \"ok\"") == std::string::npos)
            Fail("the service refused: " + answer);
    };
    // One of each before timing: the module, the token and the engine are
    // loaded by then.
    service();
    direct();
    std::vector<double> serviceTimes, directTimes;
    for (int i = 0; i < rounds; ++i)
    {
        // Both run in each round, so a drift in the machine's load falls on both medians.
        auto start = Clock::now();
        service();
        serviceTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        direct();
        directTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    engine.Finalize();
    ScsStop();
    const double s = Median(serviceTimes);
    const double d = Median(directTimes);
    std::printf("POST /sign (service)      median %8.3f ms\n", s);
    std::printf("engine Sign (direct)      median %8.3f ms\n", d);
    // Compares the two medians, not paired rounds: 12 ms against 9 ms gives 3 ms, ratio 1.33, met.
    // A missed goal is only printed; the exit status stays 0.
    std::printf("service adds              %8.3f ms (ratio %.2f), goal under 5 ms: %s\n", s - d, s / d,
                s - d < 5.0 ? "met" : "NOT met");
    return 0;
}
