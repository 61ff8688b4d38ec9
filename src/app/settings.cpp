#include "app/settings.h"

#include "protocol/scomproc.h"
#include "transport/net_comport.h"
#include "transport/rfc2217_comport.h"

bool gQuiet = false;
bool gVerbose = false;
int gAddress = 1;
uint8_t comtimeout = 5;
int ForceBaudrate = 0;
bool Speedup = false;
std::string cmdDravik;
uint8_t DravikChar = 0;
int SensorAddress = 255;
bool cmdSensorIgnoreType = false;
std::unique_ptr<cSimpleComProc> gComProc;

void ResetSettings() {
    gQuiet = false;
    gVerbose = false;
    gAddress = 1;
    comtimeout = 5;
    ForceBaudrate = 0;
    Speedup = false;
    cmdDravik.clear();
    DravikChar = 0;
    SensorAddress = 255;
    cmdSensorIgnoreType = false;
    gComProc.reset();
    // Runs in one process (tests) do not inherit an earlier run's network
    // devices or remote serial ports.
    cNetComPort::ForgetNetworkDevices();
    cRfc2217ComPort::ForgetDevices();
}
