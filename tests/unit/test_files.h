// Files the tests read: whole files, and the recorded sessions in tests/data.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test {

// The whole file, or empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A file of tests/data.
inline std::string TestData(const std::string& name) {
    return ReadAll(std::string(VONDREL_TEST_DATA_DIR) + "/" + name);
}

// The dataset texts of a recorded session (tests/data/*.hex), one a line as
// the device sent them; lines starting with '#' describe them.
inline std::vector<std::string> RecordedDatasetTexts(const std::string& name) {
    std::vector<std::string> texts;
    std::istringstream lines(TestData(name));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#')
            texts.push_back(line);
    }
    return texts;
}

}  // namespace test
