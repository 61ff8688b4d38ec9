// One station's collection, in a process of its own: the channel, the
// devices, their catalogues and the downloads. What happens is reported as
// one JSON object per line on a descriptor that the parent reads.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/manifest.h"
#include "collect/config.h"

class cSimpleComProc;
struct sCollectDevice;
struct sCollectEntry;

struct sStationJob {
    sStation station;
    std::string archive;  // the archive folder, absolute
    bool dryRun = false;
    bool progress = false;  // report datasets as they come
    bool verify = false;    // compare archived files by SHA-256 too, not by size alone
};

// Set by SIGINT and SIGTERM: finish the exchange in progress, then stop.
extern volatile std::sig_atomic_t gStopRequested;

// Collects `job` and writes its reports to `fd`: first {"t":"run"} with the
// id of the station's run row, then one report per file and one for the
// station; that one says "counted" when its failure is that of its files and
// devices, already reported. Before a file is downloaded, {"t":"fetching"}
// names it. When the manifest cannot record the run at all,
// {"t":"unrecorded"} says why. Files of the devices it reaches that the
// archive lost or holds changed are fetched again ("restored"); a device's
// copy shorter than the archived one is kept beside it and fails. The station
// stops as on SIGTERM once its max_time is over: the file it stopped fails,
// naming the limit, and goes after the station's other files in the next run.
// A file a signal stopped is counted failed in the run row, without a report.
// Returns the process's exit code: 0 all collected, 1 something failed, 3
// interrupted.
int CollectStation(const sStationJob& job, int fd);

constexpr int kStationInterrupted = 3;

// Counts one file report of a station into the facts of its run row. A
// failure whose file is "-" is its device's: it did not answer, or its
// catalogue could not be read.
void CountFile(sRunFacts& facts, int address, const std::string& file, const std::string& result,
               const std::string& reason);

// One station's run, step by step as CollectStation takes them: the run row
// begun, the staging folder and the channel opened, the bus scanned, each
// device collected (its catalogue, the plan of its files, each file), then
// the devices the archive holds that the scan missed and the files an earlier
// time limit stopped, and the run row ended with what was counted. A step
// that returns false keeps why, and EndFailed ends the row with it.
class cStationRun {
  public:
    cStationRun(const sStationJob& job, int fd);
    ~cStationRun();

    // False: the manifest does not open; the station's report says why and
    // there is no row to end.
    bool OpenManifest();
    void BeginRunRow();
    bool PrepareStaging();
    bool OpenChannel();
    bool Scan();
    // The addresses given, or those the scan found.
    void CollectDevices();
    // A device the archive holds from this station that the scan did not
    // find is asked at its address all the same, and must answer.
    void CollectDevicesTheScanMissed();
    // Files a time limit stopped in an earlier run go after every other file
    // of the station: their devices are asked once more at the end.
    void CollectStoppedFiles();
    void ClearStaging();
    // How the station ended, from the first that holds: stopped, its files
    // or devices failed, a scanned bus where nothing answered, ok. Returns
    // the process's exit code.
    int EndRunRow();
    // Ends the row failed with the reason of the step that failed.
    int EndFailed();

  private:
    // After an exchange failed: the channel is there, was opened again (try
    // that step once more), or is gone for the rest of the run.
    enum class eChannel { kThere, kReopened, kGone };
    // What became of one file's attempt: done with, or to be tried again
    // because the channel was opened again during it.
    enum class eFileStep { kDone, kAgain };

    bool Stopping();
    void Report(int address, const std::string& file, const std::string& result,
                const std::string& reason, bool partial = false);
    void RecordEnd(const std::string& result, const std::string& message);
    int Finish(const std::string& result, const std::string& message, bool counted = false);
    eChannel AfterFailure();
    bool OpenPort();

    void CollectDevice(int address, bool mustAnswer, bool onlyStopped = false);
    bool Identify(int address, bool mustAnswer, int& type);
    bool Catalogue(int address, int type, sCollectDevice& device);
    void PlanFiles(int address, bool onlyStopped, sCollectDevice& device);
    // One file: what the plan does with it, its download, its place in the
    // archive.
    struct sFileAttempt;
    eFileStep CollectFile(int address, const sCollectDevice& device, const sCollectEntry& entry);
    bool Fetch(sFileAttempt& file, std::string& reason);
    eFileStep FetchFailed(const sFileAttempt& file, const std::string& reason);
    void StoreFile(const sFileAttempt& file);
    void ReportStored(const sFileAttempt& file, const sRecordingRow& row);

    const sStationJob& job_;
    const std::string& name_;
    const int fd_;
    cManifest manifest_;
    int64_t runRow_ = -1;
    // Why the run row cannot be written now (a full disk); tried again at
    // the end, then with the room the manifest keeps for it.
    std::string unrecorded_;
    int64_t startedAt_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
    sRunFacts facts_;
    std::string failure_;  // why the last step that failed failed
    std::string staging_;  // empty in a dry run
    std::unique_ptr<cSimpleComProc> proc_;
    int portNumber_ = 0;
    // Once the channel is lost it is opened again, once a run; when that
    // fails, everything left fails at once with `channelLost_`.
    bool reopened_ = false;
    std::string channelLost_;
    bool scanned_ = false;  // no addresses given: the bus was scanned
    std::vector<int> addresses_;
    std::set<std::pair<int, int>> reached_;  // devices reached, by type and number
    std::set<int> answered_;                 // addresses that answered
    std::set<int> stoppedBefore_;            // devices with files an earlier limit stopped
    const std::string limitText_;
    const int64_t mostDatasets_;
};
