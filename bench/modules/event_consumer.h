// What a module typically does with one event: parse its JSON object and use its members.
#ifndef BENCH_EVENT_CONSUMER_H
#define BENCH_EVENT_CONSUMER_H

// Walks the JSON object in `text` and returns its number of members plus the sum of its
// integer values, or -1 when the text is not one JSON object.
#ifdef __cplusplus
extern "C" {
#endif

long long consume_event(const char *text, int length);

#ifdef __cplusplus
}
#endif

#endif
