// Whole data files from recorded downloads: the datasets as the devices sent
// them (tests/data/*.hex) go through the writers into a file on disk, which
// must equal the reference file (tests/data/*.krx) byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/data_format.h"
#include "data/data_sink.h"
#include "data/data_writers.h"
#include "test_files.h"

namespace {

using test::ReadAll;

// The dataset texts of a recording.
std::vector<std::string> Datasets(const std::string& name) {
    return test::RecordedDatasetTexts(name);
}

std::string Reference(const std::string& name) {
    return ReadAll(std::string(VONDREL_TEST_DATA_DIR) + "/" + name);
}

// A data file in a fresh temporary folder, removed afterwards.
class DataSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        path_ = std::string(dir_) + "/D07-0003.KRX";
        ASSERT_TRUE(file_.Open(path_));
    }
    void TearDown() override {
        file_.Close();
        std::remove(path_.c_str());
        rmdir(dir_);
    }
    std::string Written() {
        EXPECT_TRUE(file_.Close());
        return ReadAll(path_);
    }

    const cDateTime started_{2024, 5, 2, 8, 15, 0};
    char dir_[32] = "/tmp/vondrel-session-XXXXXX";
    std::string path_;
    cFileDataSink file_;
};

TEST_F(DataSession, SecondFamilyLightCurves) {
    const std::vector<std::string> datasets = Datasets("israel_light_curve.hex");
    ASSERT_EQ(datasets.size(), 11u);
    ASSERT_TRUE(file_.Write(
        InstrumentVersionLine(started_) +
        InstrumentDeviceLine(started_, eDeviceModel::TolvaKrxII, 7, "0a1f", "Greenhouse 3")));
    cWriterState state;
    for (size_t i = 0; i < datasets.size(); ++i) {
        const uint8_t last = i + 1 == datasets.size() ? 1 : 0;
        ASSERT_TRUE(WriteDataIsrael(datasets[i], last, file_, state)) << i;
    }
    EXPECT_EQ(Written(), Reference("israel_light_curve.krx"));
}

TEST_F(DataSession, LoggerWithDeviceList) {
    const std::vector<std::string> datasets = Datasets("logger_session.hex");
    ASSERT_EQ(datasets.size(), 9u);
    ASSERT_TRUE(file_.Write(LoggerVersionLine(started_, 12)));
    ASSERT_EQ(WriteHeader(datasets[0], file_), eHeaderResult::Written);
    for (const std::string& dataset : datasets) ASSERT_TRUE(WriteData(dataset, file_));
    EXPECT_EQ(Written(), Reference("logger_session.krx"));
}

}  // namespace
