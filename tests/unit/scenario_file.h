// A fixture for tests of scenario files: writes a scenario text to a file of
// its own temporary folder and loads it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sim/scenario.h"

namespace test {

class ScenarioFileTest : public ::testing::Test {
  protected:
    ScenarioFileTest() {
        char pattern[] = "/tmp/vondrel-scenario-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~ScenarioFileTest() override {
        std::remove(Path().c_str());
        if (dir_ != "/tmp")
            rmdir(dir_.c_str());
    }

    std::string Path() const { return dir_ + "/scenario.ini"; }

    // Loads `text` into `scenario`, which a failed load leaves as it was;
    // `error` holds why it failed.
    bool Load(const std::string& text) {
        std::ofstream(Path(), std::ios::binary) << text;
        error.clear();
        return sim::LoadScenario(Path(), scenario, error);
    }

    sim::sScenario scenario;
    std::string error;

  private:
    std::string dir_;
};

}  // namespace test
