// Starting curl for one download of the resolver's cache; only the cache includes this header.
#ifndef TOLVA_URL_RESOLVER_CURL_HPP
#define TOLVA_URL_RESOLVER_CURL_HPP

#include <string>

// Runs curl into `target` and waits for it with SIGINT and SIGQUIT ignored, so that Ctrl-C ends
// the download and not the front end. True on exit status 0 with a final 2xx status: without
// it a redirect's or an interim answer's body would be cached as the program.
bool run_curl(const std::string &target, const std::string &url);

#endif
