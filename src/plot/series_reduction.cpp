#include "plot/series_reduction.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Slots per pixel column, at the least.
constexpr size_t kSlotsPerColumn = 2;
// Spacings are counted to the second up to this many seconds, and with as
// many significant bits above: the counts stay few whatever the file holds.
constexpr int kSpacingBits = 8;

int64_t SpacingKey(double spacing) {
    constexpr double kLongest = 1e15;  // far beyond any calendar a file can hold
    int64_t s = std::llround(std::min(spacing, kLongest));
    int shift = 0;
    while ((s >> shift) >= (int64_t{1} << kSpacingBits)) ++shift;
    return (s >> shift) << shift;
}

int64_t Half(int64_t slot) {
    return slot >= 0 ? slot / 2 : -((-slot + 1) / 2);
}

}  // namespace

cReducedSeries::cReducedSeries(size_t columns)
    : most_(std::max<size_t>(columns, 1) * kSlotsPerColumn * 2) {}

void cReducedSeries::Add(double t, double v) {
    if (any_ && t > previous_)
        ++spacings_[SpacingKey(t - previous_)];
    previous_ = t;
    if (!any_ || t >= latest_.t)
        latest_ = cPoint{t, v};
    any_ = true;
    if (reduced_) {
        AddToSlot(t, v);
        return;
    }
    points_.push_back(cPoint{t, v});
    if (points_.size() > most_)
        Reduce();
}

void cReducedSeries::Reduce() {
    reduced_ = true;
    base_ = points_.front().t;
    for (const cPoint& p : points_) AddToSlot(p.t, p.v);
    std::vector<cPoint>().swap(points_);
}

void cReducedSeries::AddToSlot(double t, double v) {
    int64_t slot = static_cast<int64_t>(std::floor((t - base_) / width_));
    if (slots_.empty()) {
        firstSlot_ = slot;
        slots_.push_back(sSlot{t, t, v, v, true, t, t});
        return;
    }
    for (;;) {
        const int64_t first = std::min(firstSlot_, slot);
        const int64_t last = std::max(firstSlot_ + static_cast<int64_t>(slots_.size()) - 1, slot);
        if (static_cast<size_t>(last - first) < most_)
            break;
        Widen();
        slot = static_cast<int64_t>(std::floor((t - base_) / width_));
    }
    if (slot < firstSlot_) {
        slots_.insert(slots_.begin(), static_cast<size_t>(firstSlot_ - slot), sSlot{});
        firstSlot_ = slot;
    }
    const size_t at = static_cast<size_t>(slot - firstSlot_);
    if (at >= slots_.size())
        slots_.resize(at + 1, sSlot{});
    sSlot& s = slots_[at];
    if (!s.used) {
        s = sSlot{t, t, v, v, true, t, t};
        return;
    }
    if (t > s.last && t - s.last > s.Gap()) {
        s.gapFrom = s.last;
        s.gapTo = t;
    } else if (t < s.first && s.first - t > s.Gap()) {
        s.gapFrom = t;
        s.gapTo = s.first;
    }
    s.first = std::min(s.first, t);
    s.last = std::max(s.last, t);
    s.lo = std::min(s.lo, v);
    s.hi = std::max(s.hi, v);
}

// `later` into this slot, which lies before it in time.
void cReducedSeries::sSlot::Merge(const sSlot& later) {
    if (later.Gap() > Gap()) {
        gapFrom = later.gapFrom;
        gapTo = later.gapTo;
    }
    if (later.first - last > Gap()) {
        gapFrom = last;
        gapTo = later.first;
    }
    first = std::min(first, later.first);
    last = std::max(last, later.last);
    lo = std::min(lo, later.lo);
    hi = std::max(hi, later.hi);
}

// Slots of twice the width: each pair of neighbours becomes one.
void cReducedSeries::Widen() {
    width_ *= 2;
    const int64_t first = Half(firstSlot_);
    std::deque<sSlot> wider(
        static_cast<size_t>(Half(firstSlot_ + static_cast<int64_t>(slots_.size()) - 1) - first + 1),
        sSlot{});
    for (size_t i = 0; i < slots_.size(); ++i) {
        const sSlot& s = slots_[i];
        if (!s.used)
            continue;
        sSlot& into =
            wider[static_cast<size_t>(Half(firstSlot_ + static_cast<int64_t>(i)) - first)];
        if (into.used)
            into.Merge(s);
        else
            into = s;
    }
    slots_.swap(wider);
    firstSlot_ = first;
}

cNamedSeries cReducedSeries::Take(const std::string& name) {
    cNamedSeries series{name, {}};
    if (!reduced_) {
        series.points = std::move(points_);
        return series;
    }
    // Each slot as its lowest and highest value at its first time, broken
    // where the gap rule breaks the whole series (between slots, or inside
    // one: then it starts again after the gap), and the latest point last,
    // so the series spans the same time.
    const double limit = GapLimit(spacings_);
    const auto lowHigh = [&](double t, const sSlot& s) {
        series.points.push_back(cPoint{t, s.lo});
        if (s.hi != s.lo)
            series.points.push_back(cPoint{t, s.hi});
    };
    const auto gap = [&](double t) {
        series.points.push_back(cPoint{t, std::numeric_limits<double>::quiet_NaN()});
    };
    const sSlot* before = nullptr;
    for (const sSlot& s : slots_) {
        if (!s.used)
            continue;
        if (before && s.first - before->last > limit)
            gap(s.first);
        lowHigh(s.first, s);
        if (s.Gap() > limit) {
            gap(s.gapTo);
            lowHigh(s.gapTo, s);
        }
        before = &s;
    }
    if (before && latest_.t > before->first)
        series.points.push_back(latest_);
    series.breaksGiven = true;
    slots_.clear();
    return series;
}
