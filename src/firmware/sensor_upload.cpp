#include "firmware/sensor_upload.h"

#include "common/console.h"

// Sensor updates are not built yet: nothing is sent, and the run says so.
int UploadSensorFile(cSimpleComProc& /*proc*/, int /*hostAddress*/, const std::string& /*binfile*/,
                     uint8_t /*selection*/, bool /*ignoreType*/) {
    WriteMsg("ERROR: sensor firmware updates are not supported yet", -1);
    return -1;
}
