// vondrel-collect with many stations: every station of the file at once by
// default, and the limits that this needs checked before anything starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "harness.h"

namespace {

const std::string kCollect = VONDREL_COLLECT_PATH;

// TCP bridges that accept a connection and never answer: they count how many
// stations hold a connection at the same time.
class cSilentBridges {
  public:
    explicit cSilentBridges(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof a;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                listen(fd, 4) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
                ADD_FAILURE() << "no listening socket";
                return;
            }
            listeners_.push_back(fd);
            ports_.push_back(ntohs(a.sin_port));
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~cSilentBridges() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (const int fd : listeners_) close(fd);
    }
    const std::vector<int>& Ports() const { return ports_; }
    // The most connections open at once, and all of them.
    int MostAtOnce() const { return most_; }
    int Accepted() const { return accepted_; }

  private:
    void Serve() {
        std::vector<int> open;
        while (!stop_) {
            std::vector<pollfd> fds;
            for (const int fd : listeners_) fds.push_back({fd, POLLIN, 0});
            for (const int fd : open) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                if (i < listeners_.size()) {
                    const int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        open.push_back(c);
                        ++accepted_;
                    }
                    continue;
                }
                char buffer[256];
                if (read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                    close(fds[i].fd);
                    open.erase(std::find(open.begin(), open.end(), fds[i].fd));
                }
            }
            most_ = std::max<int>(most_, static_cast<int>(open.size()));
        }
        for (const int fd : open) close(fd);
    }

    std::vector<int> listeners_;
    std::vector<int> ports_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> most_{0};
    std::atomic<int> accepted_{0};
};

class CollectScaleEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    // A config of one station per port, each asking address 1 only.
    std::string Config(const std::vector<int>& ports) {
        const std::string path = std::string(dir_) + "/collect.ini";
        std::ofstream out(path);
        out << "[archive]\npath = " << dir_ << "/archive\n";
        for (size_t i = 0; i < ports.size(); ++i)
            out << "\n[station s" << i << "]\nchannel = net 127.0.0.1:" << ports[i]
                << "\naddresses = 1\n";
        return path;
    }

    char dir_[40] = "/tmp/vondrel-scale-XXXXXX";
};

// More stations than eight: more than eight hold their channel at the same
// time (all twelve unless the machine is slow to start them), unless -j says
// otherwise.
TEST_F(CollectScaleEndToEnd, EveryStationRunsAtOnceByDefaultAndJLimitsThem) {
    struct sCase {
        std::vector<std::string> jobs;
        int leastAtOnce;
        int mostAtOnce;
    };
    for (const sCase& c : {sCase{{}, 9, 12}, sCase{{"-j", "3"}, 3, 3}}) {
        cSilentBridges bridges(12);
        std::vector<std::string> args = c.jobs;
        args.push_back(Config(bridges.Ports()));
        const e2e::sRun run = e2e::RunProgram(kCollect, args, {}, 110000);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("0 new, 0 updated, 0 unchanged, 12 failed from 12 stations"),
                  std::string::npos)
            << run.out;
        const std::string j = c.jobs.empty() ? "default" : c.jobs[1];
        EXPECT_GE(bridges.MostAtOnce(), c.leastAtOnce) << j;
        EXPECT_LE(bridges.MostAtOnce(), c.mostAtOnce) << j;
        EXPECT_EQ(bridges.Accepted(), 12) << j;
        std::system(("rm -rf " + std::string(dir_) + "/archive").c_str());
    }
}

// Too few open files for the stations at once: a clear message and exit 2
// before the archive is touched or any channel opened; -j within the limit
// runs.
TEST_F(CollectScaleEndToEnd, TooLowALimitOnOpenFilesStopsTheRunBeforeItStarts) {
    cSilentBridges bridges(40);
    const std::string config = Config(bridges.Ports());
    e2e::sRun run =
        e2e::RunProgram("/usr/bin/prlimit", {"--nofile=32:32", kCollect, config}, {}, 60000);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("vondrel-collect: 40 stations at once need 57 open files, and the "
                           "limit is 32 (raise it with ulimit -n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(bridges.Accepted(), 0);
    EXPECT_NE(access((std::string(dir_) + "/archive").c_str(), F_OK), 0);

    // A soft limit below the hard one is raised to what is needed.
    run = e2e::RunProgram("/usr/bin/prlimit", {"--nofile=32:4096", kCollect, config}, {}, 110000);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("0 new, 0 updated, 0 unchanged, 40 failed from 40 stations"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(bridges.Accepted(), 40);
    EXPECT_GT(bridges.MostAtOnce(), 8);
}

}  // namespace
