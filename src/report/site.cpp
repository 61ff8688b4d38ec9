// The status site: DIR/index.html, a row per station and device,
// DIR/stations/STATION.html, a page per station, and
// DIR/stations/STATION/DEVICE.html, a page per device.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "archive/manifest.h"
#include "report/files.h"
#include "report/model.h"
#include "report/pages.h"
#include "report/plots.h"
#include "report/report.h"

namespace {

// One page on its way: what the reader of the manifest and the data files
// prepared for the writer of pictures and pages. A station's page is whole
// (`page.before`, no device); a device page waits for its pictures.
struct sPageWork {
    const sStationView* station;
    const sDeviceView* device;
    sDevicePage page;
    sDeviceDrawing drawing;
};

// The pages between the two: a few devices ahead at most.
class cPageQueue {
  public:
    // False when the writer has stopped.
    bool Push(sPageWork work) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stopped_ || items_.size() < kAhead; });
        if (stopped_)
            return false;
        items_.push_back(std::move(work));
        ready_.notify_one();
        return true;
    }
    // The reader is done (with `error` when it failed).
    void Close(const std::string& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        error_ = error;
        ready_.notify_one();
    }
    // False once the reader is done and every page was taken.
    bool Pop(sPageWork& work) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty())
            return false;
        work = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return true;
    }
    // The writer stops early: the reader stops at its next page.
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        room_.notify_one();
    }
    std::string Error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

  private:
    static constexpr size_t kAhead = 4;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<sPageWork> items_;
    bool closed_ = false, stopped_ = false;
    std::string error_;
};

// Reads the manifest's rows and prepares the pages and the pictures of every
// station and device, in the order of the pages.
void PreparePages(const sReportSettings& settings, const std::string& dir,
                  const sReportModel& model, cManifest& manifest, cReplacedFiles& replaced,
                  cPageQueue& queue) {
    std::string error;
    for (const sStationView& s : model.stations) {
        const std::vector<sRunRow> runs = manifest.Runs(s.facts.station, kRunsShown);
        sPageWork station{&s, nullptr, {StationPage(model, s, runs), ""}, {}};
        if (!queue.Push(std::move(station))) {
            queue.Close("");
            return;
        }
        if (s.devices.empty())
            continue;
        const std::string folder = dir + "/stations/" + s.facts.station;
        if (!MakeFolders(folder, error))
            break;
        RemoveAbandonedTemporaries(folder);
        for (const sDeviceView& d : s.devices) {
            const std::vector<sRecordingRow> recordings =
                manifest.Recordings(s.facts.station, d.facts.deviceType, d.facts.deviceNumber);
            sPageWork work{&s, &d, {}, PrepareDevicePlots(settings, folder, s.facts.station,
                                                          d.name, recordings, replaced)};
            work.page = DevicePageParts(model, settings, dir, s, d, recordings, runs,
                                        work.drawing.plots);
            if (!queue.Push(std::move(work))) {
                queue.Close("");
                return;
            }
        }
    }
    queue.Close(error);
}

// Writes the page of `work`, a device's after its pictures; notes the time of
// a device's newest reading for the index.
bool WritePage(const std::string& dir, sPageWork& work, cReplacedFiles& replaced,
               cDrawingProcess& drawing, tNewestReadings& readings, int& withoutData,
               std::string& error) {
    const std::string& station = work.station->facts.station;
    if (!work.device)
        return WriteAtomically(dir + "/" + StationPagePath(station), work.page.before, error,
                               &replaced);
    // The pictures before the page that shows them.
    const sDevicePlots plots = DrawDevicePlots(work.drawing, replaced, drawing);
    if (plots.noData)
        ++withoutData;
    readings[station + "/" + work.device->name] = sReadingTime{plots.newestReading,
                                                               plots.readingUtc};
    return WriteAtomically(dir + "/" + DevicePagePath(station, work.device->name),
                           DeviceHtml(work.page, plots), error, &replaced);
}

}  // namespace

bool WriteSite(const sReportSettings& settings, const std::string& dir, std::string& error) {
    cManifest manifest;
    sReportModel model;
    if (!LoadModel(settings, manifest, model, error))
        return false;
    if (!MakeFolders(dir + "/stations", error))
        return false;
    RemoveAbandonedTemporaries(dir);
    cDrawingProcess drawing;
    drawing.Start();  // before the threads
    cReplacedFiles replaced;
    // The data files are read beside the drawing: one thread prepares the
    // next devices while this one has the pictures drawn and writes pages.
    cPageQueue queue;
    std::thread reader([&] { PreparePages(settings, dir, model, manifest, replaced, queue); });
    int withoutData = 0;  // devices whose newest data file is not in the archive
    tNewestReadings readings;
    bool written = true;
    sPageWork work;
    while (queue.Pop(work)) {
        if (!WritePage(dir, work, replaced, drawing, readings, withoutData, error)) {
            written = false;
            queue.Stop();
            break;
        }
    }
    reader.join();
    if (!written)
        return false;
    if (const std::string failed = queue.Error(); !failed.empty()) {
        error = failed;
        return false;
    }
    if (withoutData > 0)
        std::fprintf(stderr,
                     "vondrel-collect: report: %d device%s without plots: the newest "
                     "recording's data file is not in the archive\n",
                     withoutData, withoutData == 1 ? "" : "s");
    // The index last: every page it links is there.
    return WriteAtomically(dir + "/index.html", IndexPage(model, settings, readings), error,
                           &replaced);
}
