// The byte ring's exceptions and the splitter of a text buffer into
// delimited fields (backup-server file, sound tables).
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(ENuvBufferException, Exception);
NUV_DECLARE_EXCEPTION(ENuvBufferNotEnought, ENuvBufferException);
NUV_DECLARE_EXCEPTION(ENuvBufferNotEnoughtData, ENuvBufferNotEnought);        // "Not enough data in buffer"
NUV_DECLARE_EXCEPTION(ENuvBufferNotEnoughtFreeSpace, ENuvBufferNotEnought);   // "Not enough free space in buffer"

// One field found by SplitBufferFields: a span of the caller's text.
struct TSplitBufferField {
    const char* Ptr;
    int32_t Len;
};

struct TSplitBufferRec {
    const char* Text;
    TSplitBufferField* Fields;  // the caller's array of MaxFields entries
    int32_t TextLength;
    int32_t MaxFields;
    char Delimiter;
};

// Splits Text at Delimiter into at most MaxFields fields; a delimiter as the
// last character gives one more empty field. Entries past the last field
// found get the stop position and length 0. Returns the number of fields,
// or -2 when a scanned field holds a control character other than TAB.
int32_t SplitBufferFields(TSplitBufferRec& rec);

}  // namespace nuv
