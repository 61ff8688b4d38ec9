// The site's pictures, drawn by a child process. PLplot ends the process it
// draws in on a fatal error (a driver that does not load, for one: its exit
// handler picks only the exit code) and leaves its state undefined after one.
// So the site's pictures are drawn by a child that PLplot may end: a picture
// that cannot be drawn fails alone, with PLplot's message, the next picture
// starts a new child, and the site, the run and its metrics go on. One child
// draws picture after picture, so PLplot loads its drivers and fonts once.
#pragma once

#include <sys/types.h>

#include <string>

#include "plot/drawing.h"

class cDrawingProcess {
  public:
    cDrawingProcess() = default;
    ~cDrawingProcess();  // ends the child
    cDrawingProcess(const cDrawingProcess&) = delete;
    cDrawingProcess& operator=(const cDrawingProcess&) = delete;

    // Starts the child when none runs; the site starts it before its
    // threads, the copy of a process with one thread being the plainest.
    void Start();
    // Draws `figure` into `path` as DrawFigure does; false with `error`.
    bool Draw(const cFigure& figure, const std::string& path, std::string& error);

  private:
    // Ends the child (its end of the socket closed, the process waited for);
    // what ended it, when it did not end of itself.
    std::string Stop();
    pid_t child_ = -1;
    int socket_ = -1;
    std::string startError_;
};
