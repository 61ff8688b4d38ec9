// What running many stations at once needs from the system: a process and a
// few open files each. Checked before the first station starts, so that a
// collection never fails half-way for want of them.
#pragma once

#include <string>

// The most stations one collection runs at once.
constexpr int kMaxStationsAtOnce = 64;

// Open files the collector itself holds for `stations` at once: the standard
// streams, the archive lock, the manifest while it is opened, and one pipe
// from each station.
int OpenFilesNeeded(int stations);

// Makes sure `stations` processes can run at once: raises the soft limit on
// open files up to the hard one when needed, and checks that the processes
// allowed to this user leave room for them. False, with what is missing and
// how to give it, when not.
bool ReserveLimits(int stations, std::string& problem);
