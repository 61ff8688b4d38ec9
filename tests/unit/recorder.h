// Simulated devices with recording files, for the catalogue and download tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/recordings.h"
#include "sim/text.h"
#include "test_files.h"

namespace test {

// Gives `device` an empty set of recordings and the commands that serve them.
inline sim::sRecordings& AddRecordings(sim::cDevice& device) {
    device.Data().recordings = std::make_shared<sim::sRecordings>();
    sim::AttachRecordings(device);
    return *device.Data().recordings;
}

// The datasets of a recording in tests/data, as bytes.
inline std::vector<std::string> RecordedDatasets(const std::string& name) {
    std::vector<std::string> datasets;
    for (const std::string& text : RecordedDatasetTexts(name)) {
        std::string bytes;
        if (sim::FromHex(text, bytes))
            datasets.push_back(bytes);
    }
    return datasets;
}

// A recording file over ring slots `first` to `last`; status -1 is complete.
inline sim::sRecordedFile File(int id, int number, uint32_t first, uint32_t last,
                               int status = -1) {
    sim::sRecordedFile f;
    f.id = id;
    f.number = number;
    f.first = first;
    f.last = last;
    f.status = status;
    return f;
}

// Watches the commands that reach a device before anything answers them: calls
// `action` for each one that begins with `prefix`, then lets the others answer.
class cOnCommand : public sim::cBehaviour {
  public:
    using Action = std::function<void(sim::cDevice&, const std::string& command)>;
    cOnCommand(std::string prefix, Action action)
        : prefix_(std::move(prefix)), action_(std::move(action)) {}
    eResult Handle(sim::cDevice& device, const std::string& command, std::string&) override {
        if (command.compare(0, prefix_.size(), prefix_) == 0)
            action_(device, command);
        return eResult::kNotMine;
    }

  private:
    std::string prefix_;
    Action action_;
};

// Adds a cOnCommand. Behaviours are asked in the order they were added: call
// this before AddRecordings, so that the watcher sees the commands first.
inline void OnCommand(sim::cDevice& device, const std::string& prefix, cOnCommand::Action action) {
    device.AddBehaviour(std::make_shared<cOnCommand>(prefix, std::move(action)));
}

}  // namespace test
