// A stand-in for what the kernel's ftdi_sio driver shows in /sys and /dev, in
// a temporary folder that the tool takes as TESSARK_SYSROOT: for each adapter
// the driver's entry ttyUSB<n>, the USB device's product and serial
// attributes, the port's latency_timer, and a node /dev/ttyUSB<n> linked to a
// pseudo-terminal.
//
// Header only; used by the in-process and the end-to-end tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class cSysfsTree {
  public:
    cSysfsTree() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vondrel-sysroot-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            root_ = pattern;
        std::error_code ignored;
        std::filesystem::create_directories(Driver(), ignored);
        std::filesystem::create_directories(root_ + "/dev", ignored);
        // The driver's folder holds more than its ports.
        Write(Driver() + "/bind", "");
        Write(Driver() + "/uevent", "DRIVER=ftdi_sio\n");
    }
    ~cSysfsTree() {
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    cSysfsTree(const cSysfsTree&) = delete;
    cSysfsTree& operator=(const cSysfsTree&) = delete;

    const std::string& Root() const { return root_; }

    // Adapter ttyUSB<tty>; the attributes get the kernel's line end. No node
    // when `node` is empty (the device went away in between).
    void AddAdapter(int tty, const std::string& product, const std::string& serial,
                    const std::string& node) {
        std::error_code ignored;
        std::filesystem::create_directories(Port(tty), ignored);
        Write(UsbDevice(tty) + "/product", product + "\n");
        Write(UsbDevice(tty) + "/serial", serial + "\n");
        Write(Port(tty) + "/latency_timer", "16\n");
        std::filesystem::create_directory_symlink(Port(tty), Entry(tty), ignored);
        if (!node.empty())
            std::filesystem::create_symlink(node, root_ + "/dev/ttyUSB" + std::to_string(tty),
                                            ignored);
    }
    // Writes an attribute of the USB device byte for byte (no line end added).
    void SetUsbAttribute(int tty, const std::string& name, const std::string& bytes) {
        Write(UsbDevice(tty) + "/" + name, bytes);
    }
    std::string LatencyTimer(int tty) const { return Read(Port(tty) + "/latency_timer"); }

  private:
    std::string Driver() const { return root_ + "/sys/bus/usb-serial/drivers/ftdi_sio"; }
    std::string Entry(int tty) const { return Driver() + "/ttyUSB" + std::to_string(tty); }
    std::string UsbDevice(int tty) const {
        return root_ + "/sys/devices/pci0000:00/usb1/1-" + std::to_string(tty + 1);
    }
    std::string Port(int tty) const {
        const std::string usb = "1-" + std::to_string(tty + 1);
        return UsbDevice(tty) + "/" + usb + ":1.0/ttyUSB" + std::to_string(tty);
    }
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string root_;
};
