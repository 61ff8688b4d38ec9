// Where the data-file writers put their text. A download appends every piece
// of text to one sink, the data file; tests use a sink that keeps each write.
#pragma once

#include <string>
#include <vector>

// An append-only output. Write appends the whole text in one operation and
// reports whether all of it arrived.
class cDataSink {
  public:
    virtual ~cDataSink() = default;
    virtual bool Write(const std::string& text) = 0;
};

// The data file on disk. Open creates the file or empties an existing one
// (permissions 0666 before the umask); every Write appends at the end.
class cFileDataSink : public cDataSink {
  public:
    cFileDataSink() = default;
    ~cFileDataSink() override;
    cFileDataSink(const cFileDataSink&) = delete;
    cFileDataSink& operator=(const cFileDataSink&) = delete;

    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    // Closes the file; false when the system reports that data may be lost.
    bool Close();
    bool Write(const std::string& text) override;
    // The system's error of the last open, write or close that failed; 0 none.
    int Error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

// Keeps every write as it came, so that the number and order of writes can be
// checked. After FailAfter(n) has let n writes succeed, later writes fail and keep
// nothing (a full disk, a vanished network share).
class cMemoryDataSink : public cDataSink {
  public:
    bool Write(const std::string& text) override;

    const std::vector<std::string>& Writes() const { return writes_; }
    // All writes joined: what the file would hold.
    std::string Text() const;
    void FailAfter(size_t goodWrites) { failAfter_ = goodWrites; }

  private:
    std::vector<std::string> writes_;
    size_t failAfter_ = static_cast<size_t>(-1);
};

// The data file of the download in progress; set and cleared by the download
// driver, used by the writers' default overloads. nullptr when no file is open.
extern cDataSink* krxfile;
