// FTDI's D2XX library, loaded at run time: USB channels exist only when it
// loads. No header of the vendor is used; the function types below are what
// the tool needs of the library on x86_64 Linux (a pointer handle, 32-bit
// status codes, counts, rates and device ids, a signed 32-bit COM number).
#pragma once

#include <wx/dynlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

using FtHandle = void*;
using FtStatus = uint32_t;

constexpr FtStatus kFtOk = 0;
constexpr FtStatus kFtInvalidHandle = 1;
constexpr FtStatus kFtDeviceNotFound = 2;
constexpr FtStatus kFtDeviceNotOpened = 3;
constexpr FtStatus kFtIoError = 4;

// A status in a person's words ("device not found", "status 17").
std::string FtStatusText(FtStatus status);
// The status says the adapter is gone or failing, not just busy.
bool IsDeviceGone(FtStatus status);

using FtListDevicesFn = FtStatus (*)(void* arg1, void* arg2, uint32_t flags);
using FtWriteFn = FtStatus (*)(FtHandle handle, void* buffer, uint32_t count, uint32_t* written);
using FtOpenFn = FtStatus (*)(int index, FtHandle* handle);
using FtSetBaudRateFn = FtStatus (*)(FtHandle handle, uint32_t baud);
using FtReadFn = FtStatus (*)(FtHandle handle, void* buffer, uint32_t count, uint32_t* got);
using FtSetDataCharacteristicsFn = FtStatus (*)(FtHandle handle, uint8_t bits, uint8_t stop,
                                                uint8_t parity);
using FtSetFlowControlFn = FtStatus (*)(FtHandle handle, uint16_t flow, uint8_t xon, uint8_t xoff);
using FtSetTimeoutsFn = FtStatus (*)(FtHandle handle, uint32_t readMs, uint32_t writeMs);
using FtCloseFn = FtStatus (*)(FtHandle handle);
using FtGetDeviceInfoFn = FtStatus (*)(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                                       char* description, void* reserved);
using FtGetQueueStatusFn = FtStatus (*)(FtHandle handle, uint32_t* received);
using FtGetComPortNumberFn = FtStatus (*)(FtHandle handle, int32_t* comPort);
using FtSetLatencyTimerFn = FtStatus (*)(FtHandle handle, uint8_t milliseconds);

// The library's entry points; null until the library has loaded, or when it
// lacks the function.
extern FtListDevicesFn pt2ListDevices;
extern FtWriteFn pt2Write;
extern FtOpenFn pt2Open;
extern FtSetBaudRateFn pt2SetBaudrate;
extern FtReadFn pt2Read;
extern FtSetDataCharacteristicsFn pt2SetDataCharacteristics;
extern FtSetFlowControlFn pt2SetFlowControl;
extern FtSetTimeoutsFn pt2SetTimeouts;
extern FtCloseFn pt2Close;
extern FtGetDeviceInfoFn pt2GetDeviceInfo;
extern FtGetQueueStatusFn pt2GetQueueStatus;
extern FtGetComPortNumberFn pt2GetComPortNumber;
// Optional: without it the adapter keeps the latency timer it has.
extern FtSetLatencyTimerFn pt2SetLatencyTimer;

class cFtdiDllWrapper {
  public:
    // The one instance; the first call loads the library.
    static cFtdiDllWrapper& GetInstance();

    // The library loaded and has every entry point the port calls.
    bool IsAvailable() const { return available_; }
    // Why the library is not available, for -v; empty when it is.
    const std::string& Problem() const { return problem_; }

    cFtdiDllWrapper();
    ~cFtdiDllWrapper();
    cFtdiDllWrapper(const cFtdiDllWrapper&) = delete;
    cFtdiDllWrapper& operator=(const cFtdiDllWrapper&) = delete;

  private:
    bool available_ = false;
    std::string problem_;
    wxDynamicLibrary library_;
};

// A text the library wrote into a buffer of `capacity` bytes: it ends at the
// first zero byte or at the end of the buffer, whichever comes first, and
// control bytes (which could split an output line) read as '?'.
std::string AdapterText(const char* buffer, size_t capacity);
