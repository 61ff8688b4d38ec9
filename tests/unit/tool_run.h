// Runs the whole tool in process against a simulated bus in virtual time: the
// command line goes in, the exit code, standard output and what crossed the
// wire come out.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/run.h"
#include "common/console.h"
#include "protocol/clock.h"
#include "protocol/scomproc.h"
#include "sim/bus.h"
#include "sim/sim_port.h"

struct sToolRun {
    int code = -1;
    std::string out;
    int64_t elapsedMs = 0;  // virtual time the run took
};

class ToolOnBus : public ::testing::Test {
  protected:
    // COM1 (port number 0) leads to `bus` unless a test attaches otherwise.
    ToolOnBus() { ports.Attach(0, bus); }

    sim::cDevice& AddDevice(int address, int type, int revision) {
        return bus.AddDevice(sim::DeviceData(address, type, revision));
    }

    sToolRun Run(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
        console::cCapture capture;
        capture.SetTerminal(onTerminal);
        const int64_t start = clock.NowMs();
        sToolRun run;
        run.code = RunProgram(args, EnvironmentOf(env), clock);
        run.out = capture.Text();
        run.elapsedMs = clock.NowMs() - start;
        return run;
    }

    // The command texts that reached the device at `address` (valid frames).
    std::vector<std::string> Received(int address) {
        sim::cDevice* device = bus.Device(address);
        return device ? device->Received() : std::vector<std::string>();
    }

    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports{clock};
    bool onTerminal = false;  // standard output is a terminal in the runs
};
