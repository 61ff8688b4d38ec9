// vondrel-sim: serves the devices of a scenario file on a pseudo-terminal
// and/or a TCP port until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <string>
#include <vector>

#include "common/console.h"
#include "scenario.h"
#include "server.h"

namespace {

const char* const kUsage =
    "usage: vondrel-sim [--pty DIR] [--com N] [--tcp PORT] [--log] [--no-line-time]\n"
    "                   [--bus-rate BAUD] SCENARIO\n"
    "  --pty DIR   serve a pseudo-terminal linked as DIR/com<N>\n"
    "  --com N     the number in the link's name (default 1)\n"
    "  --tcp PORT  serve on 127.0.0.1:PORT (0: any free port)\n"
    "  --log       print every exchange\n"
    "  --no-line-time  answers on the pseudo-terminal take no time on the wire\n"
    "  --bus-rate BAUD  the bus runs at BAUD bit/s: frames sent at another rate on\n"
    "              the pseudo-terminal are garbled, and each rate change is logged\n"
    "  --version   print the version\n";

struct sOptions {
    std::string ptyDir;
    int com = 1;
    // -1 stands for no TCP at all, because 0 is a valid request for any free port.
    int tcpPort = -1;
    bool log = false;
    bool noLineTime = false;
    int busRate = 0;
    bool help = false;
    bool version = false;
    std::string scenario;
};

// Takes plain decimal digits only, so a sign, a blank or a letter is refused. Zero passes: callers
// that need a lower bound test it themselves, as --com does. The number is stored before it is
// compared with max, so value may be out of range when the result is false.
bool ParsePositive(const std::string& text, int max, int& value) {
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return value <= max;
}

// Walks the arguments once; an option with a value consumes the next argument through ++i. The
// first error ends the walk, so "--help --bogus" fails instead of showing the help.
bool ParseOptions(const std::vector<std::string>& args, sOptions& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Guards each args[++i] below. A trailing "--tcp" matches no value branch, falls through
        // to the '-' test and is reported there.
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version" || arg == "-V") {
            options.version = true;
        } else if (arg == "--log") {
            options.log = true;
        } else if (arg == "--no-line-time") {
            options.noLineTime = true;
        } else if (arg == "--bus-rate" && hasValue) {
            if (!ParsePositive(args[++i], 4000000, options.busRate) || options.busRate < 50) {
                error = "--bus-rate takes a line speed from 50 to 4000000 bit/s";
                return false;
            }
        } else if (arg == "--pty" && hasValue) {
            options.ptyDir = args[++i];
        } else if (arg == "--com" && hasValue) {
            if (!ParsePositive(args[++i], 200, options.com) || options.com < 1) {
                error = "--com takes a number from 1 to 200";
                return false;
            }
        } else if (arg == "--tcp" && hasValue) {
            if (!ParsePositive(args[++i], 65535, options.tcpPort)) {
                error = "--tcp takes a port number from 0 to 65535";
                return false;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            error = "unknown option or missing value: " + arg;
            return false;
        } else if (options.scenario.empty()) {
            options.scenario = arg;
        } else {
            error = "more than one scenario file";
            return false;
        }
    }
    // Help and version need neither a scenario nor an endpoint, so they skip the checks for
    // missing arguments.
    if (options.help || options.version)
        return true;
    if (options.scenario.empty()) {
        error = "no scenario file";
        return false;
    }
    if (options.ptyDir.empty() && options.tcpPort < 0) {
        error = "nothing to serve: give --pty DIR, --tcp PORT or both";
        return false;
    }
    return true;
}

// Returns the code it is given, so that main can report and leave in one statement: 2 for bad
// arguments or a bad scenario, 1 for failures of the environment.
int Fail(const std::string& message, int code) {
    console::Print("error: " + message + "\n");
    console::Flush();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    wxInitializer initializer;
    // Suppresses wxWidgets' own log messages while it exists; errors reach the user through Fail
    // instead.
    wxLogNull quiet;
    if (!initializer.IsOk())
        return Fail("cannot initialise wxWidgets", 1);

    sOptions options;
    std::string error;
    if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        console::Print(kUsage);
        return Fail(error, 2);
    }
    if (options.help) {
        console::Print(kUsage);
        console::Flush();
        return 0;
    }
    if (options.version) {
        console::Print("vondrel-sim " VONDREL_VERSION "\n");
        console::Flush();
        return 0;
    }

    sim::sScenario scenario;
    if (!sim::LoadScenario(options.scenario, scenario, error))
        return Fail(error, 2);
    sim::cBus bus;
    sim::Populate(scenario, bus);
    // Nobody looks at the histories of a simulator that serves other
    // processes (--log prints each exchange as it happens): it keeps none, and
    // its memory stays as it was however long it runs.
    bus.SetKeepHistory(false);

    // The signals arrive as input on a descriptor, so that poll() sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // The signals have to be blocked before signalfd() is used: otherwise their default action
    // would end the process instead of making the descriptor readable.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection whose peer has gone then fails with EPIPE instead of killing the
    // simulator.
    signal(SIGPIPE, SIG_IGN);
    const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (stopFd < 0)
        return Fail("cannot watch for signals", 1);

    {
        // The inner block destroys the server before stopFd is closed on the normal way out, and
        // before the bus it refers to goes away.
        sim::cServer server(bus);
        // Line time needs the consent of both sides: the scenario can turn it off, and so can
        // --no-line-time.
        server.SetLineTime(scenario.lineTime && !options.noLineTime);
        bus.SetBusRate(options.busRate);
        if (!options.ptyDir.empty()) {
            std::string link;
            if (!server.AddPty(options.ptyDir, options.com, link, error)) {
                close(stopFd);
                return Fail(error, 1);
            }
            console::Print("pty: " + link + "\n");
        }
        if (options.tcpPort >= 0) {
            int port = 0;
            if (!server.AddTcp(options.tcpPort, port, error)) {
                close(stopFd);
                return Fail(error, 1);
            }
            // Prints the port AddTcp handed back, not the requested one, since a request for 0
            // doesn't tell a client where to connect.
            console::Print("tcp: 127.0.0.1:" + std::to_string(port) + "\n");
        }
        // Run() comes next, so the addresses are flushed now for a process that reads them through
        // a pipe.
        console::Flush();
        if (options.log) {
            bus.SetLog([](const std::string& line) {
                console::Print(line + "\n");
                console::Flush();
            });
        }
        // Gets the signal descriptor to watch along with its own; the cleanup below waits until it
        // returns.
        server.Run(stopFd);
    }
    close(stopFd);
    return 0;
}
