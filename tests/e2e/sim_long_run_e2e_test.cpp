// vondrel-sim left serving for a long time, as the README's way to try the
// collector without hardware: its memory stays as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

const std::string kSim = VONDREL_SIM_PATH;

// The resident memory of process `pid` in KiB; -1 when it cannot be read.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// A TCP client of the simulator that asks device 1 for its version, `count`
// times, a hundred frames at a time, and reads every answer.
class cAsker {
  public:
    explicit cAsker(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~cAsker() { close(fd_); }
    bool Connected() const { return connected_; }

    // False when the simulator stops answering.
    bool Ask(int count) {
        const int kBatch = 100;
        std::string batch;
        for (int i = 0; i < kBatch; ++i) batch += "01V31\r";  // "V" to address 1
        for (int done = 0; done < count; done += kBatch) {
            if (send(fd_, batch.data(), batch.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(batch.size()))
                return false;
            int answers = 0;
            char buffer[4096];
            while (answers < kBatch) {
                const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return false;
                for (ssize_t i = 0; i < n; ++i) answers += buffer[i] == '\r';
            }
        }
        return true;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// Tens of thousands of exchanges leave the simulator's memory as it was
// after the first ten thousand: it keeps no history of what it served. (One
// that kept every frame grew by about 150 bytes an exchange, some 9 MiB here.)
TEST(SimLongRun, MemoryStaysFlatOverTensOfThousandsOfExchanges) {
    char folder[] = "/tmp/vondrel-sim-long-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    e2e::WriteFile(dir + "/bus.ini",
                   "[bus]\nlatency_ms = 0\n[device one]\naddress = 1\ntype = 0x03\n");
    const pid_t pid = e2e::StartInBackground(kSim, {"--tcp", "0", dir + "/bus.ini"}, dir + "/out");
    ASSERT_GT(pid, 0);
    int port = 0;
    for (int i = 0; i < 100 && port == 0; ++i) {
        const std::string out = e2e::ReadAll(dir + "/out");
        if (const size_t at = out.find("tcp: 127.0.0.1:"); at != std::string::npos)
            port = std::atoi(out.c_str() + at + 15);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        cAsker asker(port);
        EXPECT_TRUE(port > 0 && asker.Connected()) << e2e::ReadAll(dir + "/out");
        EXPECT_TRUE(asker.Ask(10000));
        const long settled = ResidentKb(pid);
        EXPECT_TRUE(asker.Ask(60000));
        const long after = ResidentKb(pid);
        EXPECT_GT(settled, 0);
        // A loose guard: the allocator may round a little either way. Under
        // AddressSanitizer freed blocks wait in its quarantine, so the
        // resident size grows whatever the simulator keeps: the bound holds
        // for the plain build only.
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LT(after - settled, 1024) << settled << " KiB, then " << after << " KiB";
#endif
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
