// The port facade: which numbers give a channel, and what a facade without a
// port answers.
#include "transport/comport.h"

#include <gtest/gtest.h>

#include "pty_helper.h"
#include "sim/bus.h"
#include "sim/sim_port.h"

namespace {

// Opens the facade over an empty port folder, over a pseudo-terminal linked into such a folder and
// over simulated ports, and checks which numbers open and what the facade then answers. The link
// or the simulated port has to be in place before Open is called.
TEST(ComPortFacade, NumbersWithoutAChannel) {
    cComDir dir;  // an empty folder: not even COM1 exists
    for (const int number : {-1, 500, 400, 0, 150}) {
        cComPort port;
        EXPECT_FALSE(port.Open(number)) << number;
        EXPECT_EQ(port.GetPortName(), "") << number;
        EXPECT_EQ(port.ReadBuffer(), "");
        EXPECT_EQ(port.GetComPortNumber(), -1);
        EXPECT_FALSE(port.HasDescription());
        port.SendBuffer("01V31\r");  // goes nowhere, and does not fail
    }
}

TEST(ComPortFacade, RealSerialPortThroughTheFolder) {
    cComDir dir;
    cPty pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(dir.Link(9, pty.SlavePath()));
    cComPort port;
    ASSERT_TRUE(port.Open(9));
    EXPECT_EQ(port.GetPortName(), "COM10");
    EXPECT_EQ(port.GetDescription(), "");
    EXPECT_EQ(port.GetSerial(), "");
    EXPECT_FALSE(port.HasDescription());
    // Still -1 although the port is open, so this number does not tell an open port from a closed
    // one.
    EXPECT_EQ(port.GetComPortNumber(), -1);
}

// The rows sit on the range edges: 199 is still COM200, counted from 1, while from 200 on a whole
// range shares one name.
TEST(ComPortFacade, PortNamesByRange) {
    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports(clock);
    const struct {
        int number;
        std::string name;
    } cases[] = {{0, "COM1"},  {5, "COM6"},  {199, "COM200"}, {200, "USB"},
                 {250, "USB"}, {300, "NET"}, {399, "NET"},     {400, "RFC2217"},
                 {499, "RFC2217"}};
    for (const auto& c : cases) {
        ports.Attach(c.number, bus);
        cComPort port;
        ASSERT_TRUE(port.Open(c.number)) << c.number;
        EXPECT_EQ(port.GetPortName(), c.name) << c.number;
    }
}

}  // namespace
