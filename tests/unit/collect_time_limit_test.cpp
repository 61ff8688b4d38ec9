// A station's time limit as the collector's configuration gives it.
#include <gtest/gtest.h>

#include "collect/config.h"

namespace {

// The forms of a duration are read by the one reader of every duration key
// (duration_text_test.cpp).
TEST(CollectTimeLimit, DurationsAndTheDefaultWithinTheHour) {
    EXPECT_EQ(DurationText(3000), "50m");
    EXPECT_EQ(DurationText(7200), "2h");
    EXPECT_EQ(DurationText(90), "90s");

    sCollectConfig config;
    std::string error;
    ASSERT_TRUE(
        ParseConfig("[archive]\npath = a\n[station x]\nchannel = com1\n"
                    "[station y]\nchannel = com2\nmax_time = 3h\n",
                    "c.ini", config, error))
        << error;
    EXPECT_EQ(config.stations[0].maxTimeSeconds, kDefaultMaxTimeSeconds);
    EXPECT_LT(kDefaultMaxTimeSeconds, 3600);
    EXPECT_EQ(config.stations[1].maxTimeSeconds, 3 * 3600);
    EXPECT_FALSE(ParseConfig("[archive]\npath = a\n[station x]\nchannel = com1\nmax_time = 0\n",
                             "c.ini", config, error));
    EXPECT_EQ(error.rfind("c.ini:5: \"0\" is no duration", 0), 0u) << error;
}

}  // namespace
