/*
 * Runs programs as child processes with chosen standard streams, and turns text, CSV, SVG and
 * SQLite data into plain values that a test can compare. RunProgram and StartInBackground both
 * start their child through Spawn; RunProgram then drains the pipes and reaps the child against
 * one deadline. cSimulator owns a temporary folder, a child process and a reader thread: Start
 * waits for the child's header lines, while Collect appends the output to a buffer that mutex_
 * guards. Log and Stop return that buffer without the header. RunTool passes the same folder to
 * the tool through its environment, so it belongs between Start and Stop.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is handed over before the function returns.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two entries. Blank lines in
// between are kept, and empty text gives no entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits one line at the commas outside quotes; a doubled quote inside quotes stands for one. For
// example, a,"b,""c""", gives three fields: a, then b,"c" and an empty one after the last comma.
// An empty line gives one empty field, because the list starts with one.
std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                fields.back() += line[++i];
            else if (c == '"')
                quoted = false;
            else
                fields.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// In file2 the numbers run from 97 to 1 with a ring capacity of 100, so they wrap round, unlike
// those of file1 and file4.
const char* const kTwoInstruments =
    "[bus]\nline_time = no\n"
    "[device s]\naddress = 1\ntype = 0x03\ndevice_number = 2024\nring_capacity = 100\n"
    "file1 = number 7, first 90, last 96\nfile2 = number 8, first 97, last 1\n"
    "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
    "[device d]\naddress = 5\ntype = 0x70\ndevice_number = 31\nring_capacity = 500\n"
    "file4 = number 12, first 10, last 12\n"
    "datasets_fill = time 2024-05-01 10:00:00, fluoF 300\n";

namespace {

// XML's named references and the characters they stand for.
const struct {
    const char* name;
    char c;
} kNamedReferences[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
};

// Appends the character of the named reference at `i`; its length, 0 when
// none starts there.
size_t AppendNamedReference(const std::string& svg, size_t i, std::string& text) {
    for (const auto& r : kNamedReferences)
        if (svg.compare(i, std::strlen(r.name), r.name) == 0) {
            text += r.c;
            return std::strlen(r.name);
        }
    return 0;
}

// The characters of one <text> element from `at`, its inner tags dropped and
// its character references decoded to UTF-8.
std::string TextOf(const std::string& svg, size_t at, size_t end) {
    std::string text;
    bool inTag = false;
    // Starts behind the '>' that ends the opening tag, so its attributes never reach the text.
    for (size_t i = svg.find('>', at) + 1; i < end; ++i) {
        if (svg[i] == '<' || svg[i] == '>') {
            inTag = svg[i] == '<';
            continue;
        }
        if (inTag)
            continue;
        // Each reference is decoded once and then stepped over, so "&amp;lt;" becomes "&lt;" and
        // not "<". The loop's own ++i accounts for the last character, hence the minus one.
        if (const size_t named = AppendNamedReference(svg, i, text); named != 0) {
            i += named - 1;
        } else if (svg.compare(i, 3, "&#x") == 0) {
            // The hexadecimal digits lie between "&#x" and the semicolon. "&#xb5;" takes the
            // two-byte branch: 0xc0 | 2 and 0x80 | 0x35 give the bytes c2 b5. "&#x2212;" takes the
            // three-byte branch and gives e2 88 92; that form holds values up to 0xffff.
            const size_t semi = svg.find(';', i);
            const unsigned long c =
                std::strtoul(svg.substr(i + 3, semi - i - 3).c_str(), nullptr, 16);
            if (c < 0x80) {
                text += static_cast<char>(c);
            } else if (c < 0x800) {
                text += static_cast<char>(0xc0 | (c >> 6));
                text += static_cast<char>(0x80 | (c & 0x3f));
            } else {
                text += static_cast<char>(0xe0 | (c >> 12));
                text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
                text += static_cast<char>(0x80 | (c & 0x3f));
            }
            i = semi;
        } else {
            text += svg[i];
        }
    }
    return text;
}

// The value of attribute `name` of the element that starts at `at`.
std::string Attribute(const std::string& svg, size_t at, const std::string& name) {
    // After a space or, as PLplot writes them, at the start of a line.
    const size_t close = svg.find('>', at);
    // The check of the character before the name keeps a search for "d" from stopping inside
    // id="...". Matches behind the tag's '>' belong to other elements and end the search. A
    // missing attribute gives the same empty string as an empty one.
    for (size_t i = svg.find(name + "=\"", at); i != std::string::npos && i < close;
         i = svg.find(name + "=\"", i + 1))
        if (svg[i - 1] == ' ' || svg[i - 1] == '\n') {
            const size_t start = i + name.size() + 2;
            return svg.substr(start, svg.find('"', start) - start);
        }
    return "";
}

}  // namespace

std::string SvgTexts(const std::string& svg) {
    std::string texts;
    for (const sSvgText& t : SvgPlacedTexts(svg)) texts += t.text + "\n";
    return texts;
}

// Reads the texts with Python's XML parser instead of the string search used here, in the same
// form as SvgTexts: one text per line, inner tags dropped. When parsing fails, the result is the
// error message, so a comparison with the expected texts shows the reason.
std::string ParsedSvgTexts(const std::string& path) {
    static const char kParse[] = R"(
import sys, xml.etree.ElementTree as tree
try:
    root = tree.parse(sys.argv[1]).getroot()
except tree.ParseError as e:
    sys.exit("not well-formed: %s" % e)
for text in root.iter("{http://www.w3.org/2000/svg}text"):
    sys.stdout.buffer.write("".join(text.itertext()).encode("utf-8") + b"\n")
)";
    const sRun run = RunProgram("/usr/bin/python3", {"-c", kParse, path}, {}, 60000);
    return run.exitCode == 0 ? run.out : run.err + run.out;
}

std::vector<sSvgText> SvgPlacedTexts(const std::string& svg) {
    std::vector<sSvgText> texts;
    // Each round resumes at the "</text>" just found, which "<text" cannot match because of the
    // slash, so the scan moves on. An element without its end tag stops it.
    for (size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at)) {
        const size_t end = svg.find("</text>", at);
        if (end == std::string::npos)
            break;
        sSvgText t;
        const std::string transform = Attribute(svg, at, "transform");
        double m[6] = {};
        // The last two numbers of an SVG matrix are the translation: "matrix(1 0 0 -1 120 45)"
        // places the text at x 120, y 45. Unless all six numbers are read, x and y keep their
        // initial values.
        if (std::sscanf(transform.c_str(), "matrix(%lf %lf %lf %lf %lf %lf)", &m[0], &m[1], &m[2],
                        &m[3], &m[4], &m[5]) == 6) {
            t.x = m[4];
            t.y = m[5];
        }
        t.text = TextOf(svg, at, end);
        texts.push_back(std::move(t));
        at = end;
    }
    return texts;
}

// A polyline gives one line, a path one for each M, all with the stroke of their element. "M10,20
// 30,40" becomes "M10 20 30 40": M10 opens a line and leaves 10 as the first x, which gives the
// points (10, 20) and (30, 40). M is the one command letter handled.
std::vector<sSvgLine> SvgLines(const std::string& svg) {
    std::vector<sSvgLine> lines;
    for (size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        const bool polyline = svg.compare(at, 9, "<polyline") == 0;
        if (!polyline && svg.compare(at, 5, "<path") != 0)
            continue;
        const std::string stroke = Attribute(svg, at, "stroke");
        std::string points = Attribute(svg, at, polyline ? "points" : "d");
        for (char& c : points)
            if (c == ',' || c == '\n')
                c = ' ';
        std::istringstream in(points);
        if (polyline)
            lines.push_back(sSvgLine{stroke, {}});
        for (std::string word; in >> word;) {
            if (word[0] == 'M') {  // "M" alone or before its first x
                lines.push_back(sSvgLine{stroke, {}});
                word.erase(0, 1);
                if (word.empty())
                    continue;
            }
            double y = 0;
            in >> y;
            // Coordinates before the first M have no line to go to when the list is still empty.
            if (!lines.empty())
                lines.back().points.emplace_back(std::atof(word.c_str()), y);
        }
    }
    return lines;
}

// Each row becomes one string with its columns joined by '|' and NULL shown as nothing, so (1,
// NULL, 'a') reads "1||a". A database that does not open gives no rows; a statement that does not
// compile gives a single "error: " row.
std::vector<std::string> QueryDatabase(const std::string& db, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it has to be closed too.
        sqlite3_close(h);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        rows.push_back(std::string("error: ") + sqlite3_errmsg(h));
    // After a failed prepare the statement is null, so the loop is skipped; finalizing a null
    // statement does nothing.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const unsigned char* t = sqlite3_column_text(s, i);
            row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return rows;
}
namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0, because poll takes a negative timeout as waiting without end.
int RemainingMs(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Puts `source` (a descriptor, sStreams::kClosed or kDevNull) on `target`, in
// the child.
void Connect(int source, int target, int null) {
    // A closed stream leaves its number free in the child. Otherwise dup2 makes a copy without the
    // close-on-exec flag, so the target outlives execve while flagged originals go away.
    if (source == sStreams::kClosed) {
        close(target);
    } else {
        dup2(source == sStreams::kDevNull ? null : source, target);
    }
}

// Starts `program` with its standard streams as given (no pipes: descriptors).
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const sStreams& streams) {
    // Inherited variables whose name is in `env` are left out, so that no name stands twice with
    // two values.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!env.count(entry.substr(0, entry.find('='))))
            environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // These pointers reach into the strings of `environment`, so that list has to be complete
    // first: growing it later could move the strings.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // All allocation is done before the fork. Other threads, such as a simulator's reader, may
    // hold the allocator's lock at this moment, and the child would inherit it locked. The child's
    // branch therefore keeps to plain system and signal calls.
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before Connect closes a stream, since afterwards it could be given the number
        // just freed.
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        Connect(streams.in, 0, null);
        Connect(streams.out, 1, null);
        Connect(streams.err, 2, null);
        // Signals blocked or ignored here would reach the child so.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. _exit leaves the parent's copied stdio buffers
        // unflushed, and the caller sees exit code 127.
        _exit(127);
    }
    return pid;
}

// Starts `program`; its standard output and error go to the write ends given.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int outFd, int errFd) {
    sStreams streams;
    streams.out = outFd;
    streams.err = errFd;
    return Spawn(program, args, env, streams);
}

// A child ended by a signal has no exit code and gives -1.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for `pid` until `end`, then kills it. False when it had to be killed.
bool Reap(pid_t pid, Clock::time_point end, int& status, rusage& usage) {
    for (;;) {
        // Polls, because wait4 has no timeout of its own; it also delivers the resource usage of
        // just this child. The wait comes before the look at the clock, so a child that has
        // already ended counts as finished even when `end` has passed.
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR))
            return done == pid;
        if (Clock::now() >= end) {
            kill(pid, SIGKILL);
            // Waits without WNOHANG after the kill, so that no zombie stays and `usage` is filled
            // in.
            wait4(pid, &status, 0, &usage);
            return false;
        }
        usleep(2000);
    }
}

}  // namespace

sRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, int timeoutMs,
                const sStreams& streams) {
    sRun run;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const bool pipeOut = streams.out == sStreams::kPipe;
    const bool pipeErr = streams.err == sStreams::kPipe;
    if ((pipeOut && pipe2(out, O_CLOEXEC) != 0) || (pipeErr && pipe2(err, O_CLOEXEC) != 0)) {
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0)
                close(fd);
        }
        return run;
    }
    sStreams child = streams;
    if (pipeOut)
        child.out = out[1];
    if (pipeErr)
        child.err = err[1];
    const auto start = Clock::now();
    const pid_t pid = Spawn(program, args, env, child);
    // The parent must give up its write ends: while it holds one, the read end never reports end
    // of file and the loop below would run into the timeout.
    for (int fd : {out[1], err[1]}) {
        if (fd >= 0)
            close(fd);
    }

    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // poll skips negative descriptors, so a stream without a pipe stays in the array as -1, as
    // does one that has reached its end. Watching both pipes together keeps the child from
    // blocking on one while the other is read.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = pid > 0 ? (pipeOut ? 1 : 0) + (pipeErr ? 1 : 0) : 0;
    bool timedOut = false;
    while (open > 0) {
        const int ready = poll(fds, 2, RemainingMs(end));
        if (ready == 0) {
            timedOut = true;
            break;
        }
        if (ready < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may come alone, and the read
            // then returns 0 and retires the pipe.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (int fd : {out[0], err[0]}) {
        if (fd >= 0)
            close(fd);
    }
    if (pid <= 0)
        return run;
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    // A child can close its streams and run on, so the wait here continues up to the same
    // deadline.
    if (!Reap(pid, end, status, usage))
        timedOut = true;
    // A timeout gives -1, like death by a signal; the output collected until then stays in `run`.
    run.exitCode = timedOut ? -1 : ExitCode(status);
    run.maxRssKb = usage.ru_maxrss;
    run.wallMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // User and system time together: 0.25 s and 1.5 s give 1 * 1000 + 750000 / 1000 = 1750 ms.
    run.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    return run;
}

// Both streams share one descriptor and so one file position, which keeps them from overwriting
// each other. The caller gets the process id and has to reap the child; -1 means that the file
// could not be opened or the fork failed.
pid_t StartInBackground(const std::string& program, const std::vector<std::string>& args,
                        const std::string& outputPath) {
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return -1;
    const pid_t pid = Spawn(program, args, {}, out, out);
    close(out);
    return pid;
}

cSimulator::cSimulator() {
    char pattern[] = "/tmp/vondrel-e2e-XXXXXX";
    // On failure folder_ stays empty, which Start reports as an error.
    if (mkdtemp(pattern))
        folder_ = pattern;
}

// The child is stopped before its folder goes. rmdir removes only empty folders, so the com1 entry
// has to be unlinked first.
cSimulator::~cSimulator() {
    int code = 0;
    Stop(code);
    if (!folder_.empty()) {
        unlink((folder_ + "/com1").c_str());
        rmdir(folder_.c_str());
    }
}

bool cSimulator::Start(const std::string& scenario, std::string& error, bool tcp,
                       const std::vector<std::string>& options) {
    int out[2];
    if (folder_.empty() || pipe2(out, O_CLOEXEC) != 0) {
        error = "no folder or pipe";
        return false;
    }
    std::vector<std::string> args{"--pty", folder_, "--log", scenario};
    if (tcp)
        args.insert(args.begin(), {"--tcp", "0"});
    // Each insertion goes to the front, so the order is: options, --tcp 0, then --pty and the
    // rest.
    args.insert(args.begin(), options.begin(), options.end());
    pid_ = Spawn(VONDREL_SIM_PATH, args, {}, out[1], out[1]);
    // With the parent's copy closed, Collect sees the end of the output once the child is gone.
    close(out[1]);
    // The read end now belongs to the thread; Collect closes it.
    reader_ = std::thread([this, fd = out[0]] { Collect(fd); });

    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        const std::string text = Output();
        const size_t line = text.find("pty: ");
        const size_t eol = text.find('\n', line);
        // The header counts only as the very first line and only once its newline is there, so a
        // partly read path is never taken. "pty: /tmp/a\n" has its newline at 11, which gives the
        // link "/tmp/a" and a header of 12 bytes.
        if (line == 0 && eol != std::string::npos) {
            link_ = text.substr(5, eol - 5);
            headerSize_ = eol + 1;
            if (!tcp)
                return true;
            const std::string tcpLine = "\ntcp: 127.0.0.1:";
            const size_t at = text.find(tcpLine);
            const size_t tcpEol = at == std::string::npos ? at : text.find('\n', at + 1);
            // Waits for the end of this line as well, or a port number could be cut short.
            if (tcpEol != std::string::npos) {
                tcpPort_ = std::atoi(text.c_str() + at + tcpLine.size());
                headerSize_ = tcpEol + 1;
                return true;
            }
        }
        {
            // Gives up before the ten seconds are over when the child has ended or its header is
            // not at the start. The lock has its own block because Output takes the same mutex and
            // the sleep should not hold it.
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended_ || (line != std::string::npos && line != 0))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    error = "vondrel-sim printed: " + Output();
    return false;
}

// May be called again, as the destructor does: later calls return the same log but an exit code of
// -1.
std::string cSimulator::Stop(int& exitCode) {
    exitCode = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        exitCode = ExitCode(status);
        pid_ = -1;
    }
    // Joined after the child has ended, so the text below includes its last output.
    if (reader_.joinable())
        reader_.join();
    const std::string text = Output();
    // Without a link no header was recognised, and the whole output is returned.
    return link_.empty() ? text : text.substr(headerSize_);
}

std::string cSimulator::Log() {
    const std::string text = Output();
    return text.size() < headerSize_ ? std::string() : text.substr(headerSize_);
}

// Searches the whole log, so text that was there before the call counts too. The limit adds up the
// sleeps, not the clock: with 20 ms the log is checked three times, at 0, 10 and 20.
bool cSimulator::WaitForLog(const std::string& text, int timeoutMs) {
    for (int waited = 0; Log().find(text) == std::string::npos; waited += 10) {
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

sRun cSimulator::RunTool(const std::vector<std::string>& args, int timeoutMs,
                         const sStreams& streams) {
    // The folder has no sys/ in it: no adapter of the kernel's USB driver.
    return RunProgram(VONDREL_TOOL_PATH, args,
                      {{"TESSARK_COMDIR", folder_}, {"TESSARK_SYSROOT", folder_}}, timeoutMs,
                      streams);
}

void cSimulator::Collect(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Taken only after read returns, so a silent child does not keep Output waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            ended_ = true;
            break;
        }
        output_.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
}

// Returns a copy made under the lock, so callers can search it while Collect goes on appending.
std::string cSimulator::Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

}  // namespace e2e
