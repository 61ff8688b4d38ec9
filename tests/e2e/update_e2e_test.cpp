// Firmware updates with the real binaries: vondrel-mkfw writes the file,
// vondrel-sim serves the bundled update scenario, vondrel updates over the
// pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness.h"

namespace {

const std::string kMkfw = VONDREL_MKFW_PATH;
const std::string kScenario = std::string(VONDREL_EXAMPLES_DIR) + "/update.ini";

// The length check comes first because the subtraction below is unsigned and would wrap for a text
// shorter than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(UpdateEndToEnd, SingleAndMassUpdateAgainstTheExampleBus) {
    char dir[] = "/tmp/vondrel-fw-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/drellin.bin";
    // 1536 bytes make 12 pages of 128, numbered 0 to 11, so the progress lines expected below stop
    // at page 10.
    const e2e::sRun made = e2e::RunProgram(
        kMkfw, {"--controller", "8", "--type", "0x70", "--subtype", "0", "--size", "1536", file},
        {}, 10000);
    ASSERT_EQ(made.exitCode, 0) << made.out;

    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kScenario, error)) << error;

    e2e::sRun run = sim.RunTool({"-c", "com1", "-q", "-a", "5", "-ff", file, "-x", "0x1b"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("Firmware Size       : 1536 byte (12 pages)\n"), std::string::npos);
    EXPECT_PRED2(EndsWith, run.out,
                 "enter bootloader mode\nbaudrate changed to 230400 baud\n"
                 "erasing flash memory\nwrite page 0\nwrite page 10\nwriting info\n"
                 "restoring baudrate\nexecute main application\n"
                 "\nsending dravik-charater 0x1b\n\n");

    // 5 and 6 match, 7 fails at page 3, 1 is another type.
    run = sim.RunTool({"-c", "com1", "-q", "-all", "-f", file}, 120000);
    EXPECT_EQ(run.err, "");
    // One failed device is enough for exit code 1, although 5 and 6 were updated.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_PRED2(EndsWith, run.out,
                 "\n#5 successfully updated\n#6 successfully updated\n#7 Update failed\n\n");

    int code = -1;
    // One simulator served both runs, so this log holds the frames of both, in order.
    const std::string log = sim.Stop(code);
    EXPECT_NE(log.find("<- 05Pffff"), std::string::npos);
    // 0x000b is page 11, the last of the 12.
    EXPECT_NE(log.find("<- ffP000b"), std::string::npos) << "device 6 written at 255";
    // In the first run the wake byte came after the last frame.
    const size_t wake = log.find("<- \\x1b (unframed");
    // Only the first run passes -x, so this position divides the log between the runs.
    ASSERT_NE(wake, std::string::npos);
    // Without a match rfind gives npos, the largest value, so this also proves that such a frame
    // was sent.
    EXPECT_LT(log.rfind("<- 05E", wake), wake);
    // Equal positions mean that the next frame to address 5 after the wake byte is already 05VV.
    EXPECT_EQ(log.find("<- 05", wake), log.find("<- 05VV", wake));
    // rmdir removes only an empty folder, so the file goes first.
    std::remove(file.c_str());
    rmdir(dir);
}

}  // namespace
