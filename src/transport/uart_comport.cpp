#include "transport/uart_comport.h"

// Placeholder until the Linux serial implementation lands: every port is closed.
cUartComPort::cUartComPort(int portNumber) : cPhysicalComPort(portNumber) {}
cUartComPort::~cUartComPort() = default;
void cUartComPort::SetBaudrate(int) {}
std::string cUartComPort::ReadBuffer() { return std::string(); }
void cUartComPort::SendBuffer(const std::string&) {}
std::string cUartComPort::DevicePath(int) { return std::string(); }
