// Firmware files: any file given to -f, -ff or -all is read, checked and, when
// it passes, divided into the pages sent to a simulated bootloader; nothing
// may read past the file or hang. Input: a selector byte (bootloader kind,
// option, whether the device runs its bootloader already, a sensor's
// bootloader version), then the file.
#include <cstddef>
#include <cstdint>

#include "firmware/binfile.h"
#include "fuzz_support.h"
#include "sim/bootloader_behaviour.h"
#include "sim/sensor_behaviour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitialiseOnce();
    fuzz::cInput input(data, size);
    const uint8_t selector = input.Byte();
    const std::string_view file = input.RestView();
    // The tool opens the file by its name, as it would one on disk.
    static fuzz::cMemoryFile memory("firmware");
    if (memory.Fill(file) < 0)
        return 0;
    static const std::string path = memory.Path();

    // A device of the type the image names, so that the checks pass and the
    // pages go out.
    const sImageHeader header = ReadHeader(file);
    sim::cBus bus;
    sim::cDevice& device = bus.AddDevice(sim::DeviceData(5, header.deviceType, 0x12));
    device.Data().subType = header.subType;
    sim::sBootloaderSetup setup;
    const sim::eBootloaderKind kinds[] = {sim::eBootloaderKind::kCrypted255,
                                          sim::eBootloaderKind::kCrypted,
                                          sim::eBootloaderKind::kUncrypted};
    setup.kind = kinds[(selector & 3) % 3];
    setup.running = (selector & 4) != 0;
    sim::AddBootloader(device, setup, nullptr);
    // Sensor files go to the sensors behind the device: make it a host with a
    // sensor of the file's type, its bootloader's page form from the selector.
    if (file.size() > 4 && (file[2] == '\x81' || file[2] == '\x82')) {
        device.Data().type = 0x08;
        sim::sSimSensor sensor;
        sensor.type = static_cast<uint8_t>(file[4]);
        const int versions[] = {3, 6, 7, 9};
        sensor.bootloaderVersion = versions[selector >> 6];
        sim::AddSensorHost(device, 2)->Plug(1, sensor);
    }

    const char* options[] = {"-f", "-ff", "-f", "-ff"};
    std::vector<std::string> args = {"-c", "com1", "-a", "5", options[(selector >> 3) & 3], path};
    if (selector & 0x20)
        args.push_back("-all");
    fuzz::RunTool(bus, args);
    return 0;
}
