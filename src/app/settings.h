// The run's program-wide settings, read by the jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class cSimpleComProc;

extern bool gQuiet;               // -q: no channel and address messages
extern bool gVerbose;             // -v: changes no output
extern int gAddress;              // bus address of the device the jobs talk to
extern uint8_t comtimeout;        // polls of a bootloader page write; 25 on a network or remote serial channel
extern int ForceBaudrate;         // -bd: line speed set right after opening, when not 0
extern bool Speedup;              // -ff: raise the line speed for a firmware transfer
extern std::string cmdDravik;     // -x as typed
extern uint8_t DravikChar;        // the wake byte sent at the end of the run
extern int SensorAddress;         // -da minus 1; 255 without -da
extern bool cmdSensorIgnoreType;  // -di
extern std::unique_ptr<cSimpleComProc> gComProc;  // the one open channel

// Puts every setting back to its start value (a new run in the same process).
void ResetSettings();
