/*
 * Binds FTDI's D2XX library at run time and publishes its functions as process-wide pointers. The
 * first GetInstance call runs the constructor, which either leaves the pointers the port needs
 * filled or leaves every pointer null with the reason in problem_. Callers therefore ask
 * IsAvailable before they call through a pointer. The functions at the end turn the library's
 * texts and status codes into printable words.
 */
#include "transport/ftdi_dll.h"

#include <dlfcn.h>
#include <wx/log.h>

#include <cstring>

FtListDevicesFn pt2ListDevices = nullptr;
FtWriteFn pt2Write = nullptr;
FtOpenFn pt2Open = nullptr;
FtSetBaudRateFn pt2SetBaudrate = nullptr;
FtReadFn pt2Read = nullptr;
FtSetDataCharacteristicsFn pt2SetDataCharacteristics = nullptr;
FtSetFlowControlFn pt2SetFlowControl = nullptr;
FtSetTimeoutsFn pt2SetTimeouts = nullptr;
FtCloseFn pt2Close = nullptr;
FtGetDeviceInfoFn pt2GetDeviceInfo = nullptr;
FtGetQueueStatusFn pt2GetQueueStatus = nullptr;
FtGetComPortNumberFn pt2GetComPortNumber = nullptr;
FtSetLatencyTimerFn pt2SetLatencyTimer = nullptr;

namespace {

// Looks `name` up without a word to the log; null when the library lacks it.
template <typename Fn>
Fn Lookup(const wxDynamicLibrary& library, const char* name) {
    // Asking first matters because GetSymbol logs an error for a name it cannot find.
    if (!library.HasSymbol(name))
        return nullptr;
    return reinterpret_cast<Fn>(library.GetSymbol(name));
}

// Runs before each Unload, as a pointer kept past it would lead into unmapped code.
void ClearEntryPoints() {
    pt2ListDevices = nullptr;
    pt2Write = nullptr;
    pt2Open = nullptr;
    pt2SetBaudrate = nullptr;
    pt2Read = nullptr;
    pt2SetDataCharacteristics = nullptr;
    pt2SetFlowControl = nullptr;
    pt2SetTimeouts = nullptr;
    pt2Close = nullptr;
    pt2GetDeviceInfo = nullptr;
    pt2GetQueueStatus = nullptr;
    pt2GetComPortNumber = nullptr;
    pt2SetLatencyTimer = nullptr;
}

}  // namespace

cFtdiDllWrapper& cFtdiDllWrapper::GetInstance() {
    static cFtdiDllWrapper instance;
    return instance;
}

cFtdiDllWrapper::cFtdiDllWrapper() {
    // A missing library is normal; nothing about it may reach any output.
    wxLogNull quiet;
    const wxString name = wxDynamicLibrary::CanonicalizeName("ftd2xx");
    // wxDL_NOW resolves the library's own references here, so a broken one fails at load and not
    // in a later call. wxDL_VERBATIM keeps the name as it is, since CanonicalizeName has already
    // added prefix and extension.
    if (!library_.Load(name, wxDL_NOW | wxDL_VERBATIM | wxDL_QUIET)) {
        // The loader still holds its reason: the library is missing, or broken.
        const char* reason = dlerror();
        problem_ =
            name.ToStdString() + " did not load" + (reason ? std::string(": ") + reason : "");
        return;
    }
    pt2ListDevices = Lookup<FtListDevicesFn>(library_, "FT_ListDevices");
    pt2Write = Lookup<FtWriteFn>(library_, "FT_Write");
    pt2Open = Lookup<FtOpenFn>(library_, "FT_Open");
    pt2SetBaudrate = Lookup<FtSetBaudRateFn>(library_, "FT_SetBaudRate");
    pt2Read = Lookup<FtReadFn>(library_, "FT_Read");
    pt2SetDataCharacteristics =
        Lookup<FtSetDataCharacteristicsFn>(library_, "FT_SetDataCharacteristics");
    pt2SetFlowControl = Lookup<FtSetFlowControlFn>(library_, "FT_SetFlowControl");
    pt2SetTimeouts = Lookup<FtSetTimeoutsFn>(library_, "FT_SetTimeouts");
    pt2Close = Lookup<FtCloseFn>(library_, "FT_Close");
    pt2GetDeviceInfo = Lookup<FtGetDeviceInfoFn>(library_, "FT_GetDeviceInfo");
    pt2GetQueueStatus = Lookup<FtGetQueueStatusFn>(library_, "FT_GetQueueStatus");
    pt2GetComPortNumber = Lookup<FtGetComPortNumberFn>(library_, "FT_GetComPortNumber");
    pt2SetLatencyTimer = Lookup<FtSetLatencyTimerFn>(library_, "FT_SetLatencyTimer");
    // The entry points the port calls; the others are looked up but not needed.
    available_ = pt2Write && pt2Open && pt2SetBaudrate && pt2Read && pt2Close && pt2GetDeviceInfo &&
                 pt2GetQueueStatus && pt2GetComPortNumber;
    // One needed function missing drops them all, so no caller meets a half-usable set. A missing
    // optional one leaves the library available with that pointer null, so it needs its own test.
    if (!available_) {
        problem_ = name.ToStdString() + " lacks an entry point the port needs";
        ClearEntryPoints();
        library_.Unload();
    }
}

cFtdiDllWrapper::~cFtdiDllWrapper() {
    ClearEntryPoints();
    // Nothing is loaded here when the constructor failed or has already unloaded the library.
    if (library_.IsLoaded())
        library_.Unload();
}

std::string AdapterText(const char* buffer, size_t capacity) {
    std::string text(buffer, strnlen(buffer, capacity));
    for (char& c : text) {
        // Where char is signed, byte 0xC3 reads as -61 and would pass for a control byte;
        // unsigned, it is 195 and stays.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            c = '?';
    }
    return text;
}

std::string FtStatusText(FtStatus status) {
    static const char* const kTexts[] = {
        "ok",
        "invalid handle",
        "device not found",
        "device not opened (absent, or in use by another process or driver)",
        "I/O error",
        "insufficient resources",
        "invalid parameter",
        "invalid baud rate",
    };
    // The status is the index, so the order of the texts is fixed: 2 gives "device not found",
    // while 17 is past the eight entries and gives "status 17".
    if (status < sizeof kTexts / sizeof kTexts[0])
        return kTexts[status];
    return "status " + std::to_string(status);
}

bool IsDeviceGone(FtStatus status) {
    return status == kFtInvalidHandle || status == kFtDeviceNotFound ||
           status == kFtDeviceNotOpened || status == kFtIoError;
}
