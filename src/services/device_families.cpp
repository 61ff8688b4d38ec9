/*
 * Keeps one constant row per known device type and finds a row by the type's text. The pointer
 * handed out leads into that static table, so it stays valid for the whole run and the caller must
 * not free it.
 */
#include "services/device_families.h"

namespace {

using C = eCatalogueKind;
using D = eDownloadKind;
using H = eHeadModel;

// Types 04 to 06 list their files under W but download them under D.
// clang-format off
const sDeviceFamily kFamilies[] = {
    {"88", C::kLoggerRecords, 'M', D::kLogger, 'M', H::kNone},
    {"f1", C::kModemRecords,  'M', D::kNone,   0,   H::kNone},
    {"03", C::kSlots,         'D', D::kSecond, 'D', H::kSorbel},
    {"04", C::kSlots,         'W', D::kSecond, 'D', H::kSorbel},
    {"05", C::kSlots,         'W', D::kSecond, 'D', H::kTolva},
    {"06", C::kSlots,         'W', D::kSecond, 'D', H::kSorbel},
    {"70", C::kSlots,         'W', D::kWater,  'W', H::kNone},
    {"71", C::kSlots,         'W', D::kWater,  'W', H::kNone},
    {"72", C::kSlots,         'W', D::kWater,  'W', H::kNone},
    {"73", C::kSlots,         'W', D::kWater,  'W', H::kNone},
};
// clang-format on

}  // namespace

const sDeviceFamily* FindDeviceFamily(const std::string& typeText) {
    for (const sDeviceFamily& family : kFamilies) {
        // Compares characters, not pointers, and the whole text: "70" finds its row, while "7" or
        // "700" ends in null.
        if (typeText == family.type)
            return &family;
    }
    return nullptr;
}
