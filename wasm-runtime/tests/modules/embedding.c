// Offers an embedded package's text to the test, which compares it with the file.
#include "ringbuf_events.json.h"

#define EXPORT(name) __attribute__((export_name(#name)))

EXPORT(embedded_text) const char *embedded_text(void) {
    return (const char *)ringbuf_events_json;
}
EXPORT(embedded_length) unsigned embedded_length(void) {
    return ringbuf_events_json_len;
}
