/*
 * Turns an INI file into device descriptions and puts them on a simulated bus. LoadScenario lets
 * wxFileConfig parse the file while two scope objects gather the reader's complaints in one
 * string; ReadGroups then hands [bus] to ReadBus and the device groups to ReadDevice, which picks
 * a parser by the key's name. A parser that fails returns a bare problem text, and its callers put
 * the key, the group and the path in front on the way out. The result grows in a local sScenario
 * that replaces the caller's on success. Populate is a second step, which makes live devices from
 * those descriptions.
 */
#include "scenario.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include "bootloader_behaviour.h"
#include "hang_up_behaviour.h"
#include "hostile_behaviour.h"
#include "recordings.h"
#include "sensor_behaviour.h"
#include "text.h"

namespace sim {
namespace {

// Collects what wxFileConfig reports while it parses (duplicate keys, lines
// that are neither group nor entry), so that it becomes a scenario error
// instead of a message on standard error.
class cCollectingLog : public wxLog {
  public:
    // Empty means that nothing was reported. cAssertScope writes to the same string, so the
    // earliest report of either kind is the one the user sees.
    std::string first;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        // wxWidgets numbers its log levels from the most severe upwards, so "<=" takes warnings,
        // errors and fatal errors.
        if (level <= wxLOG_Warning && first.empty())
            first = msg.ToStdString(wxConvUTF8);
    }
};

// Only warnings and errors are collected: the reader's trace and debug
// messages are not even made.
class cLogScope {
  public:
    // SetActiveTarget and EnableLogging return what they replace, so the initialisers switch the
    // logger and save its old state in one go. The target is not owned and must outlive this
    // object.
    explicit cLogScope(wxLog* target)
        : previous_(wxLog::SetActiveTarget(target)), wasEnabled_(wxLog::EnableLogging(true)),
          level_(wxLog::GetLogLevel()) {
        wxLog::SetLogLevel(wxLOG_Warning);
    }
    // Runs on every way out of the block. Without it the logger would keep a pointer to the
    // collector on LoadScenario's stack after that function has returned.
    ~cLogScope() {
        wxLog::SetLogLevel(level_);
        wxLog::EnableLogging(wasEnabled_);
        wxLog::SetActiveTarget(previous_);
    }
    cLogScope(const cLogScope&) = delete;
    cLogScope& operator=(const cLogScope&) = delete;

  private:
    wxLog* previous_;
    bool wasEnabled_;
    wxLogLevel level_;
};

// wxFileConfig takes some malformed lines for faults of its caller and reports
// them by a failed assertion, which would print a call stack on standard error
// and let the file read on: a group given twice (its keys would be merged into
// one device) and an entry without a key. While it lives, such a report
// becomes the file's error instead.
class cAssertScope {
  public:
    // The handler is a plain function pointer with no room for a context, so the target string
    // reaches it through the static first_. These scopes must not be nested: the destructor of the
    // inner one clears first_, and the outer one would then collect nothing.
    explicit cAssertScope(std::string& first) : previous_(wxSetAssertHandler(&Handle)) {
        first_ = &first;
    }
    ~cAssertScope() {
        wxSetAssertHandler(previous_);
        first_ = nullptr;
    }
    cAssertScope(const cAssertScope&) = delete;
    cAssertScope& operator=(const cAssertScope&) = delete;

  private:
    static void Handle(const wxString&, int, const wxString& func, const wxString& cond,
                       const wxString& msg) {
        if (!first_ || !first_->empty())
            return;
        // The name of the wxWidgets function that raised the assertion tells the two expected
        // cases apart. Any other assertion hands on its message, or the failed condition when it
        // has none, so it ends the load with an error too.
        if (func == "SetLine")
            *first_ = "a group is given twice";
        else if (func == "wxFileConfigEntry")
            *first_ = "an entry without a key";
        else
            *first_ = (msg.empty() ? cond : msg).ToStdString(wxConvUTF8);
    }

    static inline std::string* first_ = nullptr;
    wxAssertHandler_t previous_;
};

// Only the lower-case spellings below count, so "Yes" is an error. On failure `value` keeps what
// it held.
bool ParseBool(const std::string& text, bool& value, std::string& error) {
    if (text == "yes" || text == "true" || text == "on" || text == "1") {
        value = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "off" || text == "0") {
        value = false;
        return true;
    }
    error = "\"" + text + "\" is not yes or no";
    return false;
}

// "blank" gives 32 bytes of 0xff, while "none" leaves the record without a value. Digits may be
// grouped with blanks, which are dropped before the length is checked.
bool ParseRecord(const std::string& text, std::optional<std::string>& record, std::string& error) {
    if (text == "blank") {
        record = std::string(32, '\xff');
        return true;
    }
    if (text == "none") {
        record.reset();
        return true;
    }
    std::string digits;
    for (const char c : text) {
        if (c != ' ')
            digits += c;
    }
    std::string bytes;
    if (!FromHex(digits, bytes) || bytes.size() != 32) {
        error = "expected \"blank\", \"none\" or 64 hexadecimal digits";
        return false;
    }
    record = bytes;
    return true;
}

// "TEXT => ANSWER", both sides escaped text; blanks around "=>" do not count.
bool ParseCommand(const std::string& text, sDeviceData& device, std::string& error) {
    // The first arrow splits the text: "A => B => C" is the command "A" with the answer "B => C".
    const size_t arrow = text.find("=>");
    if (arrow == std::string::npos) {
        error = "expected \"COMMAND => ANSWER\"";
        return false;
    }
    std::string command;
    std::string answer;
    if (!Unescape(Trim(text.substr(0, arrow)), command, error) ||
        !Unescape(Trim(text.substr(arrow + 2)), answer, error)) {
        return false;
    }
    // The check follows the unescaping, so two spellings of the same bytes clash. Without it the
    // later entry would silently replace the earlier one.
    if (device.commands.count(command)) {
        error = "the command \"" + Escape(command) + "\" is given twice";
        return false;
    }
    device.commands[command] = answer;
    return true;
}

bool ParseText(const std::string& text, std::string& bytes, std::string& error) {
    return Unescape(text, bytes, error);
}

// The result holds a value even when the unescaped text is empty, which keeps "given but empty"
// apart from "not given". A malformed text leaves `bytes` as it was.
bool ParseOptionalText(const std::string& text, std::optional<std::string>& bytes,
                       std::string& error) {
    std::string value;
    if (!Unescape(text, value, error))
        return false;
    bytes = value;
    return true;
}

using KeyParser = std::function<bool(const std::string& value, sDeviceData&, std::string& error)>;

// A new plain key needs just a row in DeviceKeys, provided that its name does not match one of the
// tests that ReadDevice makes before it searches the table.
struct sKey {
    const char* name;
    KeyParser parse;
};

// Every key a device group may hold, but the "command..." keys.
const std::vector<sKey>& DeviceKeys() {
    static const std::vector<sKey> keys = {
        {"address", [](auto& v, auto& d, auto& e) { return NumberIn(v, 0, 255, d.address, e); }},
        {"type", [](auto& v, auto& d, auto& e) { return NumberIn(v, 0, 255, d.type, e); }},
        {"revision", [](auto& v, auto& d, auto& e) { return NumberIn(v, 0, 255, d.revision, e); }},
        {"subtype",
         [](auto& v, auto& d, auto& e) {
             // -1 lies outside the range of real subtypes, so it can stand for a device that has
             // none.
             if (v == "none") {
                 d.subType = -1;
                 return true;
             }
             return NumberIn(v, 0, 255, d.subType, e);
         }},
        {"bootstate",
         [](auto& v, auto& d, auto& e) { return NumberIn(v, 0, 255, d.bootState, e); }},
        {"address_query",
         [](auto& v, auto& d, auto& e) { return ParseBool(v, d.answersQuery, e); }},
        {"comment", [](auto& v, auto& d, auto& e) { return ParseText(v, d.comment, e); }},
        {"firmware_record",
         [](auto& v, auto& d, auto& e) { return ParseRecord(v, d.firmwareRecord, e); }},
        {"default_answer",
         [](auto& v, auto& d, auto& e) { return ParseOptionalText(v, d.defaultAnswer, e); }},
        {"silent", [](auto& v, auto& d, auto& e) { return ParseBool(v, d.faults.silent, e); }},
        {"skip_answers", [](auto& v, auto& d,
                            auto& e) { return NumberIn(v, 0, 1000000, d.faults.skipAnswers, e); }},
        {"bad_checksum",
         [](auto& v, auto& d, auto& e) { return ParseBool(v, d.faults.badChecksum, e); }},
        {"upper_checksum",
         [](auto& v, auto& d, auto& e) { return ParseBool(v, d.faults.upperChecksum, e); }},
        {"answer_from",
         [](auto& v, auto& d, auto& e) { return NumberIn(v, 0, 255, d.faults.answerFrom, e); }},
        {"split",
         [](auto& v, auto& d, auto& e) { return NumberIn(v, 1, 1000, d.faults.split, e); }},
        {"trailing", [](auto& v, auto& d, auto& e) { return ParseText(v, d.faults.trailing, e); }},
        {"delay_ms",
         [](auto& v, auto& d, auto& e) { return NumberIn(v, 0, 600000, d.faults.delayMs, e); }},
        {"hostile",
         [](auto& v, auto& d, auto& e) {
             // The seed is read as an int, hence the limit of 0x7fffffff. Having a value at all,
             // even 0, is what makes Populate add the hostile behaviour.
             int seed = 0;
             if (!NumberIn(v, 0, 0x7fffffff, seed, e))
                 return false;
             d.hostileSeed = static_cast<uint32_t>(seed);
             return true;
         }},
        {"raw_answer",
         [](auto& v, auto& d, auto& e) { return ParseOptionalText(v, d.faults.rawAnswer, e); }},
        {"flood", [](auto& v, auto& d, auto& e) { return ParseText(v, d.faults.flood, e); }},
        {"hang_up_after",
         [](auto& v, auto& d, auto& e) {
             // Unlike the rows above, this one builds its behaviour at once and stores it in the
             // device data, so Populate has no step of its own for it.
             int commands = 0;
             if (!NumberIn(v, 0, 1000000000, commands, e))
                 return false;
             d.behaviours.push_back(MakeHangUpBehaviour(commands));
             return true;
         }},
    };
    return keys;
}

std::string Read(wxFileConfig& config, const wxString& key) {
    wxString value;
    config.Read(key, &value);
    return value.ToStdString(wxConvUTF8);
}

// Lists the entries of the group that SetPath chose last; Read looks its key up in the same group.
// Both therefore depend on the path that ReadGroups sets.
std::vector<wxString> Entries(wxFileConfig& config) {
    std::vector<wxString> names;
    wxString name;
    long index = 0;
    for (bool more = config.GetFirstEntry(name, index); more;
         more = config.GetNextEntry(name, index)) {
        names.push_back(name);
    }
    return names;
}

// Tests for key families come before the search in the table, and the first match wins. A key that
// merely begins with "command" is thus read as a command, whatever follows; the rest of its name
// serves to keep several commands apart. Reading stops at the first bad key.
bool ReadDevice(wxFileConfig& config, sDeviceData& device, std::string& error) {
    bool hasAddress = false;
    bool hasType = false;
    for (const wxString& name : Entries(config)) {
        const std::string key = name.ToStdString(wxConvUTF8);
        const std::string value = Read(config, name);
        std::string problem;
        bool ok = false;
        if (key.compare(0, 7, "command") == 0) {
            ok = ParseCommand(value, device, problem);
        } else if (key.compare(0, 10, "bootloader") == 0) {
            // The first bootloader key creates the setup and later ones add to it. Populate gives
            // the device a bootloader only when this setup exists.
            if (!device.bootloader)
                device.bootloader = sBootloaderSetup();
            ok = ParseBootloaderKey(key, value, *device.bootloader, problem);
        } else if (IsRecordingKey(key)) {
            ok = ParseRecordingKey(key, value, device, problem);
        } else if (key.compare(0, 6, "sensor") == 0) {
            ok = ParseSensorKey(key, value, device, problem);
        } else {
            const sKey* known = nullptr;
            for (const sKey& k : DeviceKeys()) {
                if (key == k.name)
                    known = &k;
            }
            if (!known) {
                error = "key " + key + ": unknown key";
                return false;
            }
            ok = known->parse(value, device, problem);
        }
        if (!ok) {
            error = "key " + key + ": " + problem;
            return false;
        }
        hasAddress = hasAddress || key == "address";
        hasType = hasType || key == "type";
    }
    // When both keys are missing, the message names "address".
    if (!hasAddress || !hasType) {
        error = std::string("key ") + (hasAddress ? "type" : "address") + ": missing";
        return false;
    }
    // This has to wait until the loop is done: datasets are laid out by the device type, and the
    // "type" key may be read after the recording keys. The error already starts with its key, so
    // nothing is put in front here.
    return FinishRecordings(device, error);
}

// Both keys are optional, and one that is absent leaves the default set in sScenario.
bool ReadBus(wxFileConfig& config, sScenario& scenario, std::string& error) {
    for (const wxString& name : Entries(config)) {
        const std::string key = name.ToStdString(wxConvUTF8);
        std::string problem;
        if (key == "line_time") {
            if (!ParseBool(Read(config, name), scenario.lineTime, problem)) {
                error = "key " + key + ": " + problem;
                return false;
            }
            continue;
        }
        if (key != "latency_ms") {
            error = "key " + key + ": unknown key";
            return false;
        }
        if (!NumberIn(Read(config, name), 0, 600000, scenario.latencyMs, problem)) {
            error = "key " + key + ": " + problem;
            return false;
        }
    }
    return true;
}

bool ReadGroups(wxFileConfig& config, sScenario& scenario, std::string& error) {
    config.SetPath("/");
    // Keys above the first group header belong to no device or bus, so they are refused instead of
    // being passed over.
    if (!Entries(config).empty()) {
        error = "entries before the first group";
        return false;
    }
    std::vector<wxString> groups;
    wxString name;
    long index = 0;
    // All names are collected first, because the index walks the groups of the current path and
    // the loop below moves that path.
    for (bool more = config.GetFirstGroup(name, index); more;
         more = config.GetNextGroup(name, index)) {
        groups.push_back(name);
    }
    // The reader lists groups by name; the bus wants them by address.
    for (const wxString& group : groups) {
        const std::string label = "[" + group.ToStdString(wxConvUTF8) + "] ";
        config.SetPath("/" + group);
        // A slash in a group header nests one group in another. The loop visits top-level groups
        // only, so the contents of a nested one would go unread without a word.
        if (config.GetNumberOfGroups(false) != 0) {
            error = label + "has subgroups";
            return false;
        }
        if (group == "bus") {
            if (!ReadBus(config, scenario, error)) {
                error = label + error;
                return false;
            }
        } else if (group.StartsWith("device")) {
            sDeviceData device;
            if (!ReadDevice(config, device, error)) {
                error = label + error;
                return false;
            }
            scenario.devices.push_back(device);
        } else {
            error = label + "unknown group (expected [bus] or [device ...])";
            return false;
        }
    }
    // Stability matters for devices that share an address: they keep the order of their group
    // names. Addresses 5, 2, 5 in groups a, b, c end up as b, a, c.
    std::stable_sort(
        scenario.devices.begin(), scenario.devices.end(),
        [](const sDeviceData& a, const sDeviceData& b) { return a.address < b.address; });
    return true;
}

}  // namespace

bool LoadScenario(const std::string& path, sScenario& scenario, std::string& error) {
    wxFileName file(wxString::FromUTF8(path.c_str()));
    // The reader gets a full path, and the same full path is used below to recognise the file name
    // in its messages.
    file.MakeAbsolute();
    if (!file.FileExists() || !file.IsFileReadable()) {
        error = path + ": cannot read the file";
        return false;
    }
    // Declared outside the block, since the scopes inside point to it and its text is read after
    // they have ended.
    cCollectingLog collector;
    sScenario result;
    std::string problem;
    bool ok = false;
    {
        // The order of these objects counts: both scopes must be in place before the constructor
        // of wxFileConfig parses the file, and they are undone after the config is destroyed.
        cLogScope scope(&collector);
        cAssertScope assertions(collector.first);
        wxFileConfig config(wxEmptyString, wxEmptyString, file.GetFullPath(), wxEmptyString,
                            wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_RELATIVE_PATH |
                                wxCONFIG_USE_NO_ESCAPE_CHARACTERS);
        // Otherwise a "$NAME" in a value would be replaced from the environment. The flag against
        // escape characters likewise leaves backslashes alone, so that Unescape gets to see them.
        config.SetExpandEnvVars(false);
        if (collector.first.empty())
            ok = ReadGroups(config, result, problem);
    }
    // A report from the reader outranks the result of ReadGroups: it fails the load even when `ok`
    // is true, as it may have come up while the groups were being read.
    if (!collector.first.empty()) {
        // The reader names the file itself; the message names it once.
        std::string message = collector.first;
        const std::string prefix = "file '" + file.GetFullPath().ToStdString(wxConvUTF8) + "', ";
        if (message.compare(0, prefix.size(), prefix) == 0)
            message.erase(0, prefix.size());
        error = path + ": " + message;
        return false;
    }
    if (!ok) {
        error = path + ": " + problem;
        return false;
    }
    // The only write to the caller's scenario, reached when nothing has failed.
    scenario = result;
    return true;
}

// The bootloader callback holds a reference to `bus` and asks for the rate at each call, so a
// later change of rate is noticed and the bus must outlive the callback.
void Populate(const sScenario& scenario, cBus& bus) {
    bus.SetLatencyMs(scenario.latencyMs);
    for (const sDeviceData& device : scenario.devices) {
        cDevice& added = bus.AddDevice(device);
        if (device.bootloader)
            // With a bus rate set, the bootloader hears the host's rate.
            AddBootloader(added, *device.bootloader, [&bus] {
                return bus.BusRate() > 0 ? static_cast<int>(bus.HostRate()) : 0;
            });
        if (device.hostileSeed)
            added.AddBehaviour(MakeHostileBehaviour(*device.hostileSeed));
        AttachRecordings(added);
    }
}

}  // namespace sim
