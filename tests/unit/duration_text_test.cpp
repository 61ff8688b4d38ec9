// Durations as the collector's configuration writes them: one reader for
// max_time and late_after, every unit in both its spellings.
#include "common/duration_text.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "collect/config.h"

namespace {

// Feeds duration texts to the reader directly, then through whole configurations, and compares the
// seconds read or the exact refusal. The first test passes this week of 604800 seconds as the
// limit itself, so 7d and 168h sit exactly on it and 169h is just beyond. The second test leaves
// the limit to ParseConfig and looks at the values it stores and at the file name and line number
// it puts before a refusal.
constexpr int64_t kWeek = 7 * 24 * 3600;

TEST(DurationText, EveryUnitInEachSpellingAndTheRefusals) {
    const char* const kForms =
        " is no duration (a whole number of seconds, or with s, m or min, h or d: 90s, 45m, 2h, "
        "1d)";
    // A null why marks a text that must be read; otherwise why is the rest of the refusal, so it
    // starts with the blank that follows the quoted text.
    const struct {
        const char* text;
        int64_t seconds;  // when read
        const char* why;  // when refused: the message after the quoted text
    } kCases[] = {
        {"90", 90, nullptr},
        {"90s", 90, nullptr},
        {"45m", 2700, nullptr},
        {"45min", 2700, nullptr},
        {"2h", 7200, nullptr},
        {"1d", 86400, nullptr},
        {"7d", kWeek, nullptr},
        {"168h", kWeek, nullptr},
        {"10 m", 600, nullptr},
        {"3 h", 10800, nullptr},
        {"0", 0, " is no duration (it must be more than 0)"},
        {"0h", 0, " is no duration (it must be more than 0)"},
        {"169h", 0, " is too long (at most 7 days)"},
        {"8d", 0, " is too long (at most 7 days)"},
        {"99999999", 0, " is too long (at most 7 days)"},
        {"", 0, kForms},
        {"m", 0, kForms},
        {"1.5h", 0, kForms},
        {"-5m", 0, kForms},
        {"3 hours", 0, kForms},
        {"45mins", 0, kForms},
        {"2H", 0, kForms},
        {"1d2h", 0, kForms},
        {"10  m", 0, kForms},
        {"10 ", 0, kForms},
        {"1234567890s", 0, kForms},
    };
    for (const auto& c : kCases) {
        // No case expects -1, so a reader that returns true without storing a value is caught.
        int64_t seconds = -1;
        std::string why;
        const bool read = ParseDuration(c.text, kWeek, seconds, why);
        EXPECT_EQ(read, c.why == nullptr) << c.text << ": " << why;
        if (c.why)
            EXPECT_EQ(why, "\"" + std::string(c.text) + "\"" + c.why);
        else
            EXPECT_EQ(seconds, c.seconds) << c.text;
    }
}

// Both keys of the configuration take every form: the minutes late_after
// refused and the days max_time refused.
TEST(DurationText, BothConfigurationKeysTakeEveryForm) {
    const struct {
        const char* lateAfter;
        const char* maxTime;
        int64_t lateSeconds;
        int maxSeconds;
    } kCases[] = {
        {"45m", "1d", 2700, 86400},
        {"45min", "45min", 2700, 2700},
        {"2d", "90", 172800, 90},
        {"30s", "2h", 30, 7200},
    };
    for (const auto& c : kCases) {
        sCollectConfig config;
        std::string error;
        // The assert ends the test on a refused configuration, because stations[0] below exists
        // after a successful parse with its station section.
        ASSERT_TRUE(ParseConfig(std::string("[archive]\npath = a\n[report]\nlate_after = ") +
                                    c.lateAfter +
                                    "\n[station x]\nchannel = com1\nmax_time = " + c.maxTime + "\n",
                                "c.ini", config, error))
            << error;
        EXPECT_EQ(config.report.lateAfter, c.lateSeconds) << c.lateAfter;
        EXPECT_EQ(config.stations[0].maxTimeSeconds, c.maxSeconds) << c.maxTime;
    }
    sCollectConfig config;
    std::string error;
    EXPECT_FALSE(ParseConfig("[archive]\npath = a\n[station x]\nchannel = com1\nmax_time = 8d\n",
                             "c.ini", config, error));
    // The refused key is the fifth line of the text: two lines of archive, the station heading,
    // the channel, then max_time.
    EXPECT_EQ(error, "c.ini:5: \"8d\" is too long (at most 7 days)");
    EXPECT_FALSE(
        ParseConfig("[archive]\npath = a\n[report]\nlate_after = soon\n", "c.ini", config, error));
    // Searching backwards from position 0 can match at the start alone, so this is a prefix check
    // and the list of forms after it stays free.
    EXPECT_EQ(error.rfind("c.ini:4: \"soon\" is no duration (a whole number", 0), 0u) << error;
}

}  // namespace
