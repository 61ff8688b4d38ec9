// The collector's configuration, its decisions and its manifest with the
// archive it describes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "archive/archive.h"
#include "collect/config.h"
#include "archive/manifest.h"
#include "collect/plan.h"

namespace {

// A relative archive path is taken from the folder of the configuration file, not from the working
// directory: "data" in /etc/vondrel/collect.ini becomes /etc/vondrel/data. Addresses may be
// decimal or hexadecimal, so 0x0c reads as 12.
TEST(CollectConfig, ReadsStationsWithTheirChannelsAddressesAndSpeeds) {
    sCollectConfig c;
    std::string error;
    ASSERT_TRUE(
        ParseConfig("; a bench\n[archive]\npath = data\n\n[station north]\n"
                    "channel = net 10.0.0.5:4001\naddresses = 1, 5, 0x0c\n"
                    "[station bench]\nchannel = com1\nbaud = 230400\n",
                    "/etc/vondrel/collect.ini", c, error))
        << error;
    EXPECT_EQ(c.archive, "/etc/vondrel/data");
    ASSERT_EQ(c.stations.size(), 2u);
    EXPECT_EQ(c.stations[0].name, "north");
    EXPECT_EQ(c.stations[0].channel, "net 10.0.0.5:4001");
    EXPECT_EQ(c.stations[0].addresses, (std::vector<int>{1, 5, 12}));
    // A station without an addresses line parses and keeps an empty list; the parser does not fill
    // in a default range.
    EXPECT_EQ(c.stations[1].addresses, std::vector<int>{});
    EXPECT_EQ(c.stations[1].baud, 230400);
}

TEST(CollectConfig, ReportGroupNamesTheSiteTheMetricsAndWhenAStationIsLate) {
    sCollectConfig c;
    std::string error;
    ASSERT_TRUE(ParseConfig("[archive]\npath = data\n[station north]\nchannel = com1\n",
                            "/etc/vondrel/collect.ini", c, error))
        << error;
    // Without a [report] group both paths stay empty and a station counts as late after three
    // hours, 10800 seconds.
    EXPECT_EQ(c.report.path, "");
    EXPECT_EQ(c.report.metrics, "");
    EXPECT_EQ(c.report.lateAfter, 3 * 3600);
    const struct {
        const char* lateAfter;
        int64_t seconds;
    } kTimes[] = {{"90min", 5400}, {"2h", 7200}, {"1 d", 86400}, {"45s", 45}, {"600", 600}};
    // The same `c` is filled again in each round, so a parse must not trip over the station and
    // the report left by the one before. A bare number means seconds, and a blank before the unit
    // is accepted: "1 d" gives 86400.
    for (const auto& t : kTimes) {
        ASSERT_TRUE(ParseConfig(std::string("[archive]\npath = data\n[report]\npath = site\n"
                                            "metrics = /var/lib/m/v.prom\nlate_after = ") +
                                    t.lateAfter + "\n[station north]\nchannel = com1\n",
                                "/etc/vondrel/collect.ini", c, error))
            << error;
        EXPECT_EQ(c.report.lateAfter, t.seconds) << t.lateAfter;
    }
    // These read what the last round left: the relative report path is resolved like the archive
    // path, while the absolute metrics path is kept as written.
    EXPECT_EQ(c.report.path, "/etc/vondrel/site");
    EXPECT_EQ(c.report.metrics, "/var/lib/m/v.prom");
}

// The line named is the one where the fault shows: a bad value or key gives its own line, a
// station without a channel gives the line of its group header, and a second station of the same
// name gives the later header, with blank lines counted. A missing group has no line, so those
// messages carry the file name alone.
TEST(CollectConfig, RefusesWhatItDoesNotUnderstandNamingTheLine) {
    const struct {
        const char* text;
        const char* error;
    } kCases[] = {
        {"[archive]\npath = a\n[station x]\nchannel = com1\nport = 3\n",
         "c.ini:5: unknown key \"port\" in a station (expected channel, addresses, baud, "
         "max_time, empty_bus)"},
        {"[archive]\npath = a\n[station x]\nchannel = com1\nempty_bus = yes\n",
         "c.ini:5: \"yes\" is no empty_bus (allowed or failed)"},
        {"[archive]\npath = a\n[station x]\naddresses = 1\n",
         "c.ini:3: station \"x\" has no channel"},
        {"[archive]\npath = a\n[station x]\nchannel = com1\n\n[station x]\nchannel = com2\n",
         "c.ini:6: a second station named \"x\""},
        {"[archive]\npath = a\n[station x]\nchannel = tty0\n",
         "c.ini:4: \"tty0\" is no channel (comN, usbN, net HOST[:PORT])"},
        {"[archive]\npath = a\n[station x]\nchannel = com1\naddresses = 1, 300\n",
         "c.ini:5: expected addresses 0..255 separated by commas, each once"},
        {"[archive]\npath = a\n[station x]\nchannel = com1\nchannel = com2\n",
         "c.ini:5: \"channel\" given twice in one group"},
        {"[archive]\npath = a\n[stations]\n", "c.ini:3: unknown group [stations]"},
        {"[archive]\npath = a\n[station ../up]\nchannel = com1\n",
         "c.ini:3: \"../up\" is no station name"},
        {"path = a\n", "c.ini:1: \"path\" before the first group"},
        {"[station x]\nchannel = com1\n", "c.ini: no [archive] group with path = DIR"},
        {"[archive]\npath = a\n", "c.ini: no [station NAME] group"},
        {"[archive]\npath = a\n[station x]\nchannel com1\n", "c.ini:4: expected KEY = VALUE"},
        {"[archive]\npath = a\n[report]\nlate_after = 3 hours\n[station x]\nchannel = com1\n",
         "c.ini:4: \"3 hours\" is no duration (a whole number of seconds, or with s, m or min, h "
         "or d: 90s, 45m, 2h, 1d)"},
        {"[archive]\npath = a\n[report]\nlate_after = 0h\n",
         "c.ini:4: \"0h\" is no duration (it must be more than 0)"},
        {"[archive]\npath = a\n[report]\nurl = x\n",
         "c.ini:4: unknown key \"url\" in [report] (expected path, metrics, late_after)"},
        {"[archive]\npath = a\n[report]\npath =\n", "c.ini:4: the path of [report] is empty"},
        {"[report]\npath = a\n[archive]\npath = a\n[report]\n",
         "c.ini:5: a second [report] group (the first is on line 1)"},
    };
    for (const auto& c : kCases) {
        sCollectConfig config;
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, "c.ini", config, error)) << c.text;
        // Only the beginning has to match, so a message may go on after the expected text; one
        // that is shorter than expected still fails.
        EXPECT_EQ(error.compare(0, std::string(c.error).size(), c.error), 0)
            << c.text << " -> " << error;
    }
}

TEST(CollectConfig, ChannelTextsAndTheStationNamesTheyGive) {
    // Upper case is accepted, and so is a bare number. com counts from 1 while usb counts from 0,
    // which is why "com0" is among the bad ones and "usb0" among the good.
    for (const char* good : {"com1", "COM12", "usb0", "net host", "net 10.0.0.5:4001", "5"})
        EXPECT_TRUE(IsChannelText(good)) << good;
    // After "net" a host is required, and what follows the colon must be a number.
    for (const char* bad : {"", "com", "com0", "usb", "net", "net :4001", "net a:b", "serial"})
        EXPECT_FALSE(IsChannelText(bad)) << bad;
    // The blank and the colon become dashes while the dots stay. The result has to pass
    // IsStationName, since a name derived from a channel must be usable like one from the
    // configuration.
    EXPECT_EQ(StationNameOf("net 10.0.0.5:4001"), "net-10.0.0.5-4001");
    EXPECT_TRUE(IsStationName(StationNameOf("net 10.0.0.5:4001")));
}

TEST(CollectDecision, NewUpdatedOrUnchanged) {
    sCollectEntry entry;
    entry.size = 10;
    sRecordingRow known;
    known.catalogueSize = 10;
    known.complete = true;
    // No row in the manifest means the recording was not archived yet, whatever its size.
    EXPECT_EQ(Decide(entry, std::nullopt), eAction::kNew);
    EXPECT_EQ(Decide(entry, known), eAction::kUnchanged);
    entry.size = 12;
    EXPECT_EQ(Decide(entry, known), eAction::kUpdate);  // grown
    entry.size = 10;
    // The size matches again at 10, so only the incomplete row can ask for the update: equal sizes
    // do not prove that a copy taken during recording is whole.
    known.complete = false;
    EXPECT_EQ(Decide(entry, known), eAction::kUpdate);  // was still recording
}

// Each test works in its own temporary archive, with the manifest open for writing and a staging
// folder for station "s".
class CollectManifest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        std::string error;
        ASSERT_TRUE(manifest_.Open(dir_, false, error)) << error;
        ASSERT_TRUE(PrepareStaging(dir_, "s", staging_, error)) << error;
    }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    // Stages `text` and commits it as recording (file number 7, `start`).
    sRecordingRow Put(const std::string& text, int64_t start, bool& ok) {
        const std::string staged = staging_ + "/D05-0007.KRX";
        // The temporary stream closes at the end of the statement, so the whole text is on disk
        // when SealFile measures and hashes it.
        std::ofstream(staged) << text;
        sRecordingRow row;
        // Station, device type, device number, file number and start make up the key. Only the
        // start varies here, so two calls with the same start mean one recording and different
        // starts mean two.
        row.key = {"s", 3, 5, 7, start};
        row.catalogueSize = static_cast<int64_t>(text.size());
        row.complete = true;
        EXPECT_TRUE(SealFile(staged, row.bytes, row.sha256));
        std::string error;
        ok = manifest_.Commit(staged, "s/dev", "D05-0007.KRX", row, error);
        EXPECT_TRUE(ok) << error;
        // Commit moves the staged file into the archive and does not copy it, so nothing may
        // remain under the staged name.
        EXPECT_FALSE(FileExists(staged));
        // The row goes back with the path that Commit chose, which may differ from the name asked
        // for.
        return row;
    }
    std::string Read(const std::string& path) {
        std::ifstream in(std::string(dir_) + "/" + path);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    char dir_[40] = "/tmp/vondrel-manifest-XXXXXX";
    std::string staging_;
    cManifest manifest_;
};

TEST_F(CollectManifest, ANewerCopyReplacesItsRecordingAnotherRecordingGetsItsStartInTheName) {
    bool ok = false;
    sRecordingRow first = Put("abc", 1714557600, ok);
    EXPECT_EQ(first.path, "s/dev/D05-0007.KRX");
    // The SHA-256 of exactly the three bytes "abc", a well-known test value; one added newline
    // would change it.
    EXPECT_EQ(first.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same recording, grown: same place, new contents.
    sRecordingRow again = Put("abcdef", 1714557600, ok);
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(Read(first.path), "abcdef");
    // Another recording of that name: both stay.
    sRecordingRow other = Put("xyz", 1714561200, ok);
    // The second start is 3600 seconds after the first, 11:00 instead of 10:00 UTC on 2024-05-01.
    // The plain name is held by the first recording's row, so the start goes into the name.
    EXPECT_EQ(other.path, "s/dev/D05-0007_20240501T110000.KRX");
    EXPECT_EQ(Read(first.path), "abcdef");
    EXPECT_EQ(Read(other.path), "xyz");
    const auto found = manifest_.Find({"s", 3, 5, 7, 1714557600});
    ASSERT_TRUE(found);
    // The row was updated along with the file: 6 bytes for "abcdef", not the 3 of the first copy.
    EXPECT_EQ(found->bytes, 6);
    // Both recordings belong to one device, so the status has a single entry that counts two
    // files.
    EXPECT_EQ(manifest_.Status({}).size(), 1u);
    EXPECT_EQ(manifest_.Status({})[0].files, 2);
}

TEST_F(CollectManifest, AFileThatNoRowNamesIsTheLeftoverOfAKilledRunAndIsReplaced) {
    // The folders are made by hand because nothing was committed yet, so the manifest has no row
    // for this path. Names are held by rows and not by files on disk: the commit below takes the
    // plain name and adds no start to it.
    std::system(
        ("mkdir -p " + std::string(dir_) + "/s/dev && echo half > " + dir_ + "/s/dev/D05-0007.KRX")
            .c_str());
    bool ok = false;
    const sRecordingRow row = Put("whole", 1714557600, ok);
    EXPECT_EQ(row.path, "s/dev/D05-0007.KRX");
    EXPECT_EQ(Read(row.path), "whole");
}

TEST_F(CollectManifest, ASecondLockOnTheArchiveIsRefusedAndStagingLeftoversGo) {
    // This file stands for what a broken-off run leaves in staging; it has to go when the lock is
    // taken, not when the next download starts.
    std::ofstream(staging_ + "/W01-0001.KRX") << "half";
    cArchiveLock first;
    std::string error;
    EXPECT_EQ(first.Acquire(dir_, error), cArchiveLock::eResult::kHeld) << error;
    EXPECT_FALSE(FileExists(staging_ + "/W01-0001.KRX"));
    // Both locks are in one process and `first` is still held, so the lock has to work between two
    // objects and not just between processes. The result is kBusy, which lets a caller tell a
    // running collector from a lock that failed for another reason.
    cArchiveLock second;
    EXPECT_EQ(second.Acquire(dir_, error), cArchiveLock::eResult::kBusy);
    EXPECT_NE(error.find("is busy"), std::string::npos);
}

}  // namespace
