// USB adapters of the kernel's ftdi_sio driver, without FTDI's library: the
// list from a stand-in sysfs tree, ports on pseudo-terminals.
#include "transport/ftdi_sio_comport.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "protocol/scomproc.h"
#include "sysfs_tree.h"
#include "unit/pty_helper.h"

namespace {

// Sets an environment variable for as long as it lives.
class cScopedEnv {
  public:
    // The old value is copied in the constructor because the pointer from getenv need not survive
    // the setenv that follows; the destructor puts that copy back.
    cScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        // Tells an unset variable from one set to an empty text: the first is removed again at the
        // end, the second is restored as empty.
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~cScopedEnv() {
        if (hadOld_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

class FtdiSioPort : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(pty_.Ok()); }

    // Declared before root_, whose initialiser calls tree_.Root(). Destruction runs in reverse, so
    // the environment is restored before the tree goes.
    cSysfsTree tree_;
    cScopedEnv root_{"TESSARK_SYSROOT", tree_.Root()};
    cScopedEnv backend_{"TESSARK_FTDI", "kernel"};
    cComDir comDir_;
    cPty pty_;
    cVirtualClock clock_;
};

TEST_F(FtdiSioPort, AdaptersInTheOrderOfTheirNumbers) {
    // Added out of order, with a two-digit number: sorting the names as text would put 10 before
    // 2.
    tree_.AddAdapter(10, "A", "1", pty_.SlavePath());
    tree_.AddAdapter(2, "B", "2", "");
    tree_.AddAdapter(0, "C", "3", pty_.SlavePath());
    const std::vector<sFtdiSioAdapter> adapters = ListFtdiSioAdapters();
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].ttyNumber, 0);
    EXPECT_EQ(adapters[1].ttyNumber, 2);
    EXPECT_EQ(adapters[2].ttyNumber, 10);
    EXPECT_EQ(adapters[2].node, tree_.Root() + "/dev/ttyUSB10");

    // usb1 has no node: closed; usb3 is past the list.
    for (const int number : {201, 203, 199, 300}) {
        // A port number is 200 plus the position in the sorted list, not the tty number: 201 means
        // ttyUSB2, and 203 would need a fourth adapter.
        cFtdiSioComPort port(number);
        EXPECT_FALSE(port.IsOpen()) << number;
    }
    cComPort port;
    // Position 2 is ttyUSB10, hence the description "A".
    ASSERT_TRUE(port.Open(202));
    EXPECT_EQ(port.GetPortName(), "USB");
    EXPECT_EQ(port.GetDescription(), "A");
}

TEST_F(FtdiSioPort, OpensExclusivelyAtTheTableRateWithTextsAndComNumber) {
    tree_.AddAdapter(3, "Quorvantix USB/Serial", "FTX42", pty_.SlavePath());
    // The link's index counts from 0 and the reported COM number from 1, so 6 is read back as 7.
    ASSERT_TRUE(comDir_.Link(6, pty_.SlavePath()));
    {
        // Asks for 19200, yet the terminal is expected to end up at 115200 below.
        cSimpleComProc proc(200, 19200, clock_);
        ASSERT_TRUE(proc.IsOpen());
        EXPECT_EQ(proc.GetPortName(), "USB");
        EXPECT_EQ(proc.GetDeviceDescription(), "Quorvantix USB/Serial");
        EXPECT_EQ(proc.GetDeviceSerial(), "FTX42");
        EXPECT_EQ(proc.GetComPortNumber(), 7);
        // termios2 carries the speed as a plain number. Line settings belong to the terminal, so
        // the helper's own descriptor shows what the port set.
        termios2 line{};
        ASSERT_EQ(::ioctl(pty_.Slave(), TCGETS2, &line), 0);
        EXPECT_EQ(line.c_ospeed, 115200u);
        EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

        // proc still holds the adapter here; the end of the block releases it for the open further
        // down.
        cComPort second;
        EXPECT_FALSE(second.Open(200));
    }
    // No COM link leads to the node.
    ::unlink(comDir_.Node(6).c_str());
    cFtdiSioComPort port(200);
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(port.GetComPortNumber(), -1);
}

TEST_F(FtdiSioPort, LatencyTimerLowWhileOpen) {
    tree_.AddAdapter(0, "Drellin USB/Serial", "D1", pty_.SlavePath());
    {
        cFtdiSioComPort port(200);
        ASSERT_TRUE(port.IsOpen());
        EXPECT_EQ(tree_.LatencyTimer(0), "1\n");
    }
    EXPECT_EQ(tree_.LatencyTimer(0), "16\n");
}

TEST_F(FtdiSioPort, TextsAreCutToTheirBufferAndKeepToOneLine) {
    tree_.AddAdapter(0, "", "", pty_.SlavePath());
    // One final newline is dropped and other control characters become question marks, so of two
    // trailing newlines one stays as "?". A NUL ends the text, and 400 bytes are cut to 256.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"Drellin USB/Serial\n", "Drellin USB/Serial"},
        {"Drellin\rUSB\x01\n\n", "Drellin?USB??"},
        {std::string(400, 'x'), std::string(256, 'x')},
        {std::string("ab\0cd\n", 6), "ab"},
        {"", ""},
    };
    for (const auto& c : cases) {
        tree_.SetUsbAttribute(0, "product", c.bytes);
        tree_.SetUsbAttribute(0, "serial", c.bytes);
        cFtdiSioComPort port(200);
        ASSERT_TRUE(port.IsOpen());
        EXPECT_EQ(port.GetDescription(), c.text);
        EXPECT_EQ(port.GetSerial(), c.text);
    }
}

TEST_F(FtdiSioPort, UnpluggedAdapterTimesOut) {
    tree_.AddAdapter(0, "Drellin USB/Serial", "D1", pty_.SlavePath());
    cSimpleComProc proc(200, 19200, clock_);
    ASSERT_TRUE(proc.IsOpen());
    // Closing the master hangs up the slave side, which stands for pulling the plug while the port
    // is open.
    pty_.CloseMaster();
    std::string answer;
    EXPECT_EQ(proc.BusPollJob(1, "V", answer, 10, 3), kJobTimeout);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(proc.GetDeviceDescription(), "Drellin USB/Serial");
}

}  // namespace
