// The resolver's download cache: where a downloadable location is kept, and the checks that let
// root read a cached program or write a download only through directories nobody else controls.
// Only the resolver includes this header.
#ifndef TOLVA_URL_RESOLVER_CACHE_HPP
#define TOLVA_URL_RESOLVER_CACHE_HPP

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Where a downloadable location lives in the cache: under the root, one directory per origin,
// then the location's last two components.
struct cache_location {
    std::filesystem::path root;
    std::filesystem::path origin;
    std::filesystem::path directory;
    std::filesystem::path file;
};

// The place of `url` in the cache under the root that get_local_home_path_from_env() gives, made
// absolute; nullopt after a message when the location has none. User info must already be
// removed from `url`.
std::optional<cache_location> get_url_local_path(const std::string &url);

// Whether anything, of any type, is at the location's file.
bool is_in_cache(const cache_location &location);

// Replaces `bytes` with the cached file after a "use cache: " line. False after a message when
// a directory on the way or the file itself is not to be trusted.
bool read_from_cache(const cache_location &location, std::vector<char> &bytes);

// Downloads `url` with curl into the location's file and replaces `bytes` with what was stored;
// `shown` is the URL as the "download with curl: " line gives it. False when the download
// failed or was refused.
bool download_into_cache(const cache_location &location, const std::string &url,
                         const std::string &shown, std::vector<char> &bytes);

#endif
