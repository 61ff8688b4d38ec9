// Runs the real programs: vondrel-sim serving a scenario on a pseudo-terminal
// in a folder of its own, and vondrel pointed at that folder through
// TESSARK_COMDIR.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct sRun {
    int exitCode = -1;  // -1: did not end in time, or ended by a signal
    std::string out;
    std::string err;
    long wallMs = 0;    // from start to end
    long cpuMs = 0;     // user and system time the program used
    long maxRssKb = 0;  // the most memory it held at once
};

// Where the program's standard streams lead: kPipe (output and error only:
// collected into sRun), kClosed, kDevNull, or a descriptor of the caller's.
struct sStreams {
    static constexpr int kPipe = -1;
    static constexpr int kClosed = -2;
    static constexpr int kDevNull = -3;
    int in = kDevNull;
    int out = kPipe;
    int err = kPipe;
};

// The whole of a file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Writes `text` as the whole of the file at `path`.
void WriteFile(const std::string& path, const std::string& text);
// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
// The fields of a CSV line (RFC 4180: quoted fields unquoted).
std::vector<std::string> CsvFields(const std::string& line);
// Whether `text` holds `part`.
inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A bus of two instruments: a Sorbel-KRX with two files at 1, a Drellin with
// one at 5.
extern const char* const kTwoInstruments;

// The rows of `sql` on the SQLite database `db` opened read-only, each row's
// columns joined by "|": none when it does not open, "error: WHY" when the
// query does not prepare.
std::vector<std::string> QueryDatabase(const std::string& db, const std::string& sql);

// The text of every <text> element of an SVG picture, character references
// decoded, one element per line.
std::string SvgTexts(const std::string& svg);
// The same, of the SVG file `path` as an XML parser reads it (python3's
// xml.etree); "not well-formed: WHY" when it does not parse.
std::string ParsedSvgTexts(const std::string& path);

// A text of an SVG picture where it stands: the x and y of its transform, in
// the picture's drawing coordinates (y up, as PLplot draws).
struct sSvgText {
    double x = 0, y = 0;
    std::string text;
};
std::vector<sSvgText> SvgPlacedTexts(const std::string& svg);

// A line of an SVG picture: a <polyline>, or a part of a <path> (each "M"
// starts one), with its stroke colour and its points in drawing coordinates.
struct sSvgLine {
    std::string stroke;
    std::vector<std::pair<double, double>> points;
};
std::vector<sSvgLine> SvgLines(const std::string& svg);

// Runs `program` with `args`, the environment plus `env`, no input; waits at
// most `timeoutMs` and then kills it.
sRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, int timeoutMs,
                const sStreams& streams = sStreams());

// Starts `program` with `args` in the background, its standard output and
// error going to the file `outputPath`. The process id, or -1.
pid_t StartInBackground(const std::string& program, const std::vector<std::string>& args,
                        const std::string& outputPath);

class cSimulator {
  public:
    // Makes a fresh folder for the link.
    cSimulator();
    // Stops the simulator when still running and removes the folder.
    ~cSimulator();
    cSimulator(const cSimulator&) = delete;
    cSimulator& operator=(const cSimulator&) = delete;

    // Starts vondrel-sim --pty <folder> --log `scenario` and waits for its
    // "pty: " line. False, with what it printed in `error`, when none comes.
    // With `tcp`, it also serves on a free TCP port (see TcpPort); `options`
    // go to the simulator besides.
    bool Start(const std::string& scenario, std::string& error, bool tcp = false,
               const std::vector<std::string>& options = {});
    // Sends SIGTERM and waits for the end. Returns what the simulator printed
    // after its "pty: " line, the log of the exchanges; `exitCode` as in sRun.
    std::string Stop(int& exitCode);

    // The folder to give as TESSARK_COMDIR, and the link in it.
    const std::string& Folder() const { return folder_; }
    const std::string& LinkPath() const { return link_; }
    // The simulator's TCP port on 127.0.0.1; 0 when not serving on TCP.
    int TcpPort() const { return tcpPort_; }
    // What the simulator has printed so far after its first lines.
    std::string Log();
    // Waits until the log holds `text` (the simulator logs what it read a
    // moment after the tool sent it); false when it does not within `timeoutMs`.
    bool WaitForLog(const std::string& text, int timeoutMs = 5000);

    // vondrel with `args` and TESSARK_COMDIR (and TESSARK_SYSROOT) set to the
    // folder.
    sRun RunTool(const std::vector<std::string>& args, int timeoutMs = 60000,
                 const sStreams& streams = sStreams());

  private:
    void Collect(int fd);
    std::string Output();

    std::string folder_;
    std::string link_;
    int tcpPort_ = 0;
    size_t headerSize_ = 0;  // the "pty: " and "tcp: " lines
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
    bool ended_ = false;
};

}  // namespace e2e
