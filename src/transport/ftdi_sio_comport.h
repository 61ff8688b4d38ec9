// USB adapters held by the kernel's ftdi_sio driver, for machines without
// FTDI's library: port numbers 200..299 index the driver's ttyUSB devices in
// the order of their numbers. Each opens like a serial port; its product
// description and serial number come from sysfs.
//
// TESSARK_SYSROOT, when set, stands in for "/": the adapters are then listed
// from $TESSARK_SYSROOT/sys/... and opened at $TESSARK_SYSROOT/dev/ttyUSB<n>.
#pragma once

#include <string>
#include <vector>

#include "transport/uart_comport.h"

struct sFtdiSioAdapter {
    int ttyNumber = -1;
    std::string node;      // the device node to open
    std::string sysfsDir;  // the driver's entry for the port
};

// The adapters the driver holds now, by ascending ttyUSB number.
std::vector<sFtdiSioAdapter> ListFtdiSioAdapters();

class cFtdiSioComPort : public cUartComPort {
  public:
    // Opens adapter portNumber-200 of the list, and asks the driver for its
    // low-latency mode; closed when there is no such adapter or it does not open.
    explicit cFtdiSioComPort(int portNumber);
    ~cFtdiSioComPort() override;

    std::string GetDescription() override { return description_; }
    std::string GetSerial() override { return serial_; }
    bool HasDescription() override { return true; }
    // The COM number whose node is this adapter's node; -1 when none is.
    int GetComPortNumber() override { return comPortNumber_; }

  private:
    cFtdiSioComPort(int portNumber, const sFtdiSioAdapter& adapter);
    void LowerLatency();
    void RestoreLatency();

    sFtdiSioAdapter adapter_;
    std::string description_;
    std::string serial_;
    int comPortNumber_ = -1;
    // What to put back when the port closes.
    bool restoreFlags_ = false;
    int oldFlags_ = 0;
    std::string oldLatencyTimer_;
};
