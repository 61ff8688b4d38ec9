/*
 * Lists the sensors behind a host device and writes a serial number into one of them. The host is
 * asked for a summary with "QQ", which gives its type and port count, and for each port with "QI".
 * The listing prints every port this way; the serial write first settles on one connected port, by
 * checking the given one or by searching, and then sends its three commands. A cOutcome tells the
 * caller whether the run ends there.
 */
#include "services/sensor_bus.h"

#include "common/console.h"
#include "common/text_printf.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"

namespace {

const int kQueryPolls = 10;
const int kQueryTries = 3;
const int kWritePolls = 25;
// Stands for "no port given": SelectSensor then searches, so a port numbered 255 cannot be chosen
// directly.
const int kNoSensorSelected = 255;

// Sensor type names of the listing, by the type text the host sends.
struct sSensorTypeName {
    const char* typeText;
    const char* name;
};
// The keys are compared as text, so hex letters must be lower case here; a type without a row is
// listed as "unknown".
const sSensorTypeName kSensorTypeNames[] = {
    {"01", "Leafclip (E5)"},
    {"02", "Leafclip (A4)"},
    {"03", "Pyroscience Oxy OEM"},
    {"04", "Pyroscience Interface"},
    {"05", "Stirrer"},
    {"06", "Output/Switch"},
    {"07", "Input/Serial Interface"},
    {"08", "Spectrometer"},
    {"09", "Porometer"},
    {"0a", "Pump Ctrl"},
    {"0d", "Quorvantix Key Unit"},
    {"0e", "KRX Head"},
    {"10", "ED-Head (tiny)"},
    {"11", "ED-Head (E5)"},
};

// "QI" for `port`, with the usual tries; the parsed answer, or false.
bool QueryPort(cSimpleComProc& proc, int address, int port, sSensorPort& sensor) {
    // The answer is parsed only after the job succeeded, so false covers both a failed job and an
    // answer that does not parse. Callers must test the result before they use `sensor`.
    std::string answer;
    return proc.BusPollJob(address, "QI" + itoh(port), answer, kQueryPolls, kQueryTries) ==
               kJobOk &&
           ParseSensorPort(answer, sensor);
}

bool QuerySummary(cSimpleComProc& proc, int address, sSensorSummary& summary) {
    std::string answer;
    return proc.BusPollJob(address, "QQ", answer, kQueryPolls, kQueryTries) == kJobOk &&
           ParseSensorSummary(answer, summary);
}

void PrintPort(int port, const sSensorPort& sensor, bool answered) {
    if (!answered) {
        console::Printf("%02i: error\n", port + 1);
    } else if (!sensor.connected) {
        console::Printf("%02i: not connected\n", port + 1);
    } else {
        // The type text and the serial are the sensor's own bytes.
        console::Printf("%02i: ", port + 1);
        console::Print(SensorTypeName(console::DeviceText(sensor.typeText)));
        // Revisions up to 9 count as a bootloader, and neither revision nor serial is printed
        // then: 9 shows "bootloader", 10 shows the number.
        if (sensor.revision <= 9)
            console::Print(" bootloader\n");
        else if (sensor.serial.empty())
            console::Printf(" %3i\n", sensor.revision);
        else
            console::Printf(" %3i %s\n", sensor.revision,
                            console::DeviceText(sensor.serial).c_str());
    }
    console::Flush();
}

// The search for the one connected sensor; its port, or the outcome that
// ends the run.
cOutcome SearchSensor(cSimpleComProc& proc, int address, int& sensorAddress) {
    sSensorSummary summary;
    int found = -1;
    // A host that does not answer, or is of another type, leaves `found` at -1 and ends in the
    // same error as a host with empty ports.
    if (QuerySummary(proc, address, summary) && issensordevice(summary.hostType)) {
        for (int port = 0; port < summary.portCount; ++port) {
            sSensorPort sensor;
            // A port whose query fails is passed over like an empty one, so it does not stop the
            // search.
            if (!QueryPort(proc, address, port, sensor) || !sensor.connected)
                continue;
            // The second connected port ends the search at once. `sensorAddress` is still
            // unchanged then, as it is set only after the loop has found exactly one.
            if (found >= 0) {
                WriteMsg(
                    "error: more than one sensor connected, please specify sensor address (-da)",
                    -1);
                return cOutcome::Exit(1);
            }
            found = port;
        }
    }
    if (found < 0) {
        WriteMsg("error: no sensor connected", -1);
        return cOutcome::Exit(1);
    }
    sensorAddress = found;
    console::Printf("Using Sensor %i\n", sensorAddress + 1);
    console::Flush();
    return cOutcome::Continue();
}

cOutcome SelectSensor(cSimpleComProc& proc, int address, int& sensorAddress) {
    if (sensorAddress == kNoSensorSelected)
        return SearchSensor(proc, address, sensorAddress);
    sSensorPort sensor;
    // A port given by the user is queried before anything is written, so an empty or silent port
    // ends the run with no write sent.
    if (!QueryPort(proc, address, sensorAddress, sensor) || !sensor.connected) {
        WriteMsg("error: sensor connected", -1);
        return cOutcome::Exit(1);
    }
    return cOutcome::Continue();
}

// One writing command with a single try; its answer is not looked at.
void SendStep(cSimpleComProc& proc, int address, const char* line, const std::string& command) {
    WriteMsg(line, 0);
    std::string answer;
    proc.TryBusPollJob(address, command, answer, kWritePolls);
}

}  // namespace

std::string SensorTypeName(const std::string& typeText) {
    const char* name = "unknown";
    for (const auto& row : kSensorTypeNames) {
        if (typeText == row.typeText)
            name = row.name;
    }
    // 34 padded characters, "(0x", two type digits and ")" add up to the 40 columns of the
    // listing. A type text of another length shifts the columns after it.
    return StringPrintf("%-34s(0x", name) + typeText + ")";
}

// For port 2 and the serial "A7" the command is "QZ024137".
std::string SensorSerialCommand(int port, const std::string& serial) {
    std::string command = "QZ" + itoh(port);
    for (unsigned char c : serial) command += itoh(c);
    return command;
}

cOutcome ListSensors(cSimpleComProc& proc, int address) {
    std::string answer;
    sSensorSummary summary;
    if (proc.BusPollJob(address, "QQ", answer, kQueryPolls, kQueryTries) != kJobOk ||
        !ParseSensorSummary(answer, summary)) {
        console::Print("\nERROR: Sensor Devices not supported!");
        console::Flush();
        return cOutcome::Exit(1);
    }
    if (!issensordevice(summary.hostType))
        return cOutcome::Continue();

    console::Printf("%i ports\n", summary.portCount);
    console::Print("id  type                                     rev s/n\n");
    for (int port = 0; port < summary.portCount; ++port) {
        sSensorPort sensor;
        // A port that fails still gets its line, marked as an error, and the listing goes on with
        // the next one.
        const bool answered = QueryPort(proc, address, port, sensor);
        PrintPort(port, sensor, answered);
    }
    console::Print("\n");
    console::Flush();
    return cOutcome::Continue();
}

cOutcome WriteSensorSerial(cSimpleComProc& proc, int address, int& sensorAddress,
                           const std::string& serial) {
    // Has to run before the port text is built: when no port was given, it replaces the 255 in
    // `sensorAddress` with the port it found.
    const cOutcome selected = SelectSensor(proc, address, sensorAddress);
    if (selected.EndsRun())
        return selected;
    const std::string port = itoh(sensorAddress);
    // The serial is written between switching off ("00") and switching on again ("01"), and this
    // order must be kept. No step depends on the result of the one before, so the enabling command
    // goes out even when the write got no answer. For the same reason the outcome returned below
    // does not tell whether the serial was stored.
    SendStep(proc, address, "Disabling Sensors", "QX" + port + "00");
    SendStep(proc, address, "Writing Serialnumber", SensorSerialCommand(sensorAddress, serial));
    SendStep(proc, address, "Enabling Sensors", "QX" + port + "01");
    return cOutcome::Continue();
}
