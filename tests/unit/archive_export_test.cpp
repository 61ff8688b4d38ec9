// The archive export's pieces that take outside text: the collector's
// [export] group and the times a selection is given in; and the table of
// keys that a second's records are told apart by.
#include <gtest/gtest.h>

#include "collect/config.h"
#include "export/archive_records.h"

namespace {

TEST(ArchiveExportConfig, ExportGroupNamesTheDatabaseAndIsCheckedLikeTheRest) {
    sCollectConfig c;
    std::string error;
    ASSERT_TRUE(ParseConfig("[archive]\npath = data\n[station a]\nchannel = com1\n"
                            "[export]\nsqlite = db/m.sqlite\n",
                            "/etc/vondrel/collect.ini", c, error))
        << error;
    EXPECT_EQ(c.exportSqlite, "/etc/vondrel/db/m.sqlite");
    ASSERT_TRUE(ParseConfig("[archive]\npath = data\n[station a]\nchannel = com1\n", "c.ini", c,
                            error));
    EXPECT_EQ(c.exportSqlite, "");
    const struct {
        const char* text;
        const char* message;
    } kBad[] = {
        {"[archive]\npath = a\n[export]\ncsv = x\n[station a]\nchannel = com1\n",
         "c.ini:4: unknown key \"csv\" in [export] (expected sqlite)"},
        {"[archive]\npath = a\n[export]\nsqlite =\n[station a]\nchannel = com1\n",
         "c.ini:4: the sqlite path is empty"},
        {"[archive]\npath = a\n[export]\n[export]\n[station a]\nchannel = com1\n",
         "c.ini:4: a second [export] group (the first is on line 3)"},
    };
    for (const auto& b : kBad) {
        EXPECT_FALSE(ParseConfig(b.text, "c.ini", c, error)) << b.text;
        EXPECT_EQ(error, b.message);
    }
}

TEST(ArchiveExportSelection, TimesReadAsUtcAndADateEndsAtTheEndOfItsDay) {
    const struct {
        const char* text;
        bool end;
        bool ok;
        int64_t seconds;
    } kCases[] = {
        {"2024-05-01", false, true, 1714521600},
        {"2024-05-01", true, true, 1714521600 + 86399},
        {"2024-05-01T11:45", false, true, 1714563900},
        {"2024-05-01T11:45", true, true, 1714563959},
        {"2024-05-01 11:45:10Z", false, true, 1714563910},
        {"2024-02-29T00:00:00", false, true, 1709164800},
        {"2024-02-30", false, false, 0},
        {"2024-13-01", false, false, 0},
        {"2024-05-01T24:00", false, false, 0},
        {"2024-5-1", false, false, 0},
        // With an offset from UTC: the same instant in UTC.
        {"2024-05-01T11:45:10+02:00", false, true, 1714563910 - 7200},
        {"2024-05-01T11:45:10+0200", false, true, 1714563910 - 7200},
        {"2024-05-01T11:45:10+02", false, true, 1714563910 - 7200},
        {"2024-05-01T11:45:10-05:30", false, true, 1714563910 + 19800},
        {"2024-05-01T11:45-0530", true, true, 1714563959 + 19800},
        {"2024-05-01T11:45:10+00:00", false, true, 1714563910},
        {"2024-05-01T00:30:00+01:00", false, true, 1714521600 - 1800},
        {"2024-05-01T11:45:10+2", false, false, 0},
        {"2024-05-01T11:45:10+02:0", false, false, 0},
        {"2024-05-01T11:45:10+02:00Z", false, false, 0},
        {"2024-05-01+02:00", false, false, 0},
        {"2024-05-01T11:45:10+24:00", false, false, 0},
        {"", false, false, 0},
    };
    for (const auto& c : kCases) {
        int64_t seconds = -1;
        EXPECT_EQ(ParseSelectionTime(c.text, c.end, seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

// Only dates and times the calendar has are read: an impossible one is
// refused with what is wrong with it, never moved on to the next day.
TEST(ArchiveExportSelection, DatesTheCalendarDoesNotHaveAreRefusedSayingWhy) {
    const struct {
        const char* text;
        int64_t seconds;  // when read (as the start of a period)
        const char* why;  // when refused
    } kCases[] = {
        {"2024-02-29", 1709164800, nullptr},
        {"2000-02-29", 951782400, nullptr},
        {"2023-02-28T23:59:59", 1677628799, nullptr},
        {"2024-04-30", 1714435200, nullptr},
        {"2024-12-31T23:59", 1735689540, nullptr},
        {"2023-02-29", 0, "no such date (February 2023 has 28 days)"},
        {"1900-02-29", 0, "no such date (February 1900 has 28 days)"},
        {"2024-02-30", 0, "no such date (February 2024 has 29 days)"},
        {"2024-04-31", 0, "no such date (April 2024 has 30 days)"},
        {"2024-06-31T10:00", 0, "no such date (June 2024 has 30 days)"},
        {"2024-09-31", 0, "no such date (September 2024 has 30 days)"},
        {"2024-11-31Z", 0, "no such date (November 2024 has 30 days)"},
        {"2024-05-00", 0, "no such date (May 2024 has 31 days)"},
        {"2024-05-32", 0, "no such date (May 2024 has 31 days)"},
        {"2024-13-01", 0, "no such date (months run from 01 to 12)"},
        {"2024-00-10", 0, "no such date (months run from 01 to 12)"},
        {"2024-05-01T24:00", 0, "no such time (hours run from 00 to 23)"},
        {"2024-05-01T23:60", 0, "no such time (minutes run from 00 to 59)"},
        {"2024-05-01T23:59:60", 0, "no such time (seconds run from 00 to 59)"},
    };
    for (const auto& c : kCases) {
        int64_t seconds = -1;
        std::string why;
        EXPECT_EQ(ParseSelectionTime(c.text, false, seconds, &why), c.why == nullptr) << c.text;
        if (c.why)
            EXPECT_EQ(why, c.why) << c.text;
        else
            EXPECT_EQ(seconds, c.seconds) << c.text;
    }
    // A text of another form is no impossible date: nothing is said.
    std::string why;
    int64_t seconds = 0;
    EXPECT_FALSE(ParseSelectionTime("2023-2-29", true, seconds, &why));
    EXPECT_EQ(why, "");
}

// Many records of one second (keys that share their low or high bits
// among them), then the next second: each key is found with the number it
// was given, however far the table grew, and a cleared table knows none.
TEST(ArchiveSecondKeys, KeysOfOneSecondAreFoundUntilTheNextSecond) {
    const auto keyOf = [](uint64_t n, int spread) {
        return spread == 0 ? n : spread == 1 ? n << 40 : n * 0x100000001ull;
    };
    cSecondKeys keys;
    for (int second = 0; second < 3; ++second) {
        const int spread = second;
        const uint64_t count = second == 1 ? 1 : 5000;
        for (uint64_t n = 0; n < count; ++n) {
            bool added = false;
            keys.Find(keyOf(n, spread), static_cast<int64_t>(n) + 7, added);
            EXPECT_TRUE(added) << n;
        }
        EXPECT_EQ(keys.Size(), count);
        for (uint64_t n = 0; n < count; ++n) {
            bool added = true;
            int64_t& value = keys.Find(keyOf(n, spread), -1, added);
            EXPECT_FALSE(added) << n;
            EXPECT_EQ(value, static_cast<int64_t>(n) + 7) << n;
            ++value;
        }
        bool added = true;
        EXPECT_EQ(keys.Find(keyOf(0, spread), -1, added), 8);
        keys.Clear();
        EXPECT_EQ(keys.Size(), 0u);
        EXPECT_EQ(keys.Find(keyOf(0, spread), -1, added), -1);
        EXPECT_TRUE(added);
        keys.Clear();
    }
}

}  // namespace
