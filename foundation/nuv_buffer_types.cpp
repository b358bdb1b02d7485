/*
 * Cuts a text buffer into fields without copying: each entry points into the caller's text, which
 * must outlive the entries.
 */
#include "foundation/nuv_buffer_types.h"

namespace nuv {

int32_t SplitBufferFields(TSplitBufferRec& rec) {
    const char* p = rec.Text;
    int32_t left = rec.TextLength > 0 ? rec.TextLength : 0;
    const int32_t maxFields = rec.MaxFields > 0 ? rec.MaxFields : 0;
    int32_t found = 0;
    while (found < maxFields && left > 0) {
        const char* start = p;
        bool atDelimiter = false;
        while (left > 0) {
            const unsigned char c = static_cast<unsigned char>(*p);
            // Tested before the control characters, so a delimiter may itself be one, such as a
            // line feed.
            if (*p == rec.Delimiter) {
                atDelimiter = true;
                break;
            }
            if (c < 9 || (c >= 10 && c < 32)) return -2;
            ++p;
            --left;
        }
        rec.Fields[found].Ptr = start;
        rec.Fields[found].Len = static_cast<int32_t>(p - start);
        ++found;
        if (atDelimiter) {
            ++p;
            --left;
            // With room for five, "a;b;" gives "a", "b" and an empty third field; with room for
            // two, the empty one is left out.
            if (left == 0 && found < maxFields) {
                rec.Fields[found].Ptr = p;
                rec.Fields[found].Len = 0;
                ++found;
            }
        }
    }
    for (int32_t i = found; i < maxFields; ++i) {
        rec.Fields[i].Ptr = p;
        rec.Fields[i].Len = 0;
    }
    return found;
}

}  // namespace nuv
