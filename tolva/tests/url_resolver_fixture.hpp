// The fixture of the resolver's tests: a scratch directory as the current directory with the
// cache root inside it, a loopback HTTP server, and one call that resolves a location with both
// streams captured.
#ifndef TOLVA_URL_RESOLVER_FIXTURE_HPP
#define TOLVA_URL_RESOLVER_FIXTURE_HPP

#include "url_resolver.hpp"

#include "support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace url_resolver_fixture {

namespace fs = std::filesystem;

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct resolution {
    bool resolved;
    program_config_data config;
    std::string out;
    std::string err;
    std::string bytes() const {
        return {config.program_data_buffer.begin(), config.program_data_buffer.end()};
    }
};

inline resolution resolve(const std::string &url, bool use_cache = true) {
    resolution r;
    r.config.url = url;
    r.config.use_cache = use_cache;
    r.config.args = {url, "--flag"};
    CaptureStdout();
    CaptureStderr();
    r.resolved = resolve_url_path(r.config);
    r.out = GetCapturedStdout();
    r.err = GetCapturedStderr();
    // Standard output is the program's: `tolva -j URL | jq` must not see the resolver.
    EXPECT_EQ(r.out, "");
    return r;
}

// The front end's own progress lines among what standard error carries.
inline std::string notices(const std::string &err) {
    std::string kept;
    for (const std::string &line : support::lines(err))
        if (line.starts_with("download with curl: ") || line.starts_with("use cache: "))
            kept += line + "\n";
    return kept;
}

inline std::string quoted(const fs::path &path) {
    return "\"" + path.string() + "\"";
}

class UrlResolver : public testing::Test {
protected:
    void SetUp() override {
        setenv("KORVANA_HOME", cache.c_str(), 1);
        setenv("KORVANA_REPOSITORY", "https://127.0.0.1:1/unused/", 1);
        // curl must reach the loopback server directly, never through a configured proxy.
        setenv("no_proxy", "*", 1);
        previous = fs::current_path();
        fs::current_path(scratch.path);
    }
    void TearDown() override { fs::current_path(previous); }

    test_support::scratch_dir scratch;
    fs::path cache = scratch / "cache";
    fs::path previous;
    support::http_server server;
    // The server's host and port, the directory its downloads are cached under.
    std::string origin = server.base().substr(std::string("http://").size());
    fs::path stored = cache / origin;
};

// Creates `directory` and every directory from `top` down to it with mode 0700, as the cache
// makes them.
inline void make_private(const fs::path &top, const fs::path &directory) {
    fs::create_directories(directory);
    for (fs::path at = directory; at != top.parent_path(); at = at.parent_path())
        fs::permissions(at, fs::perms::owner_all);
}

} // namespace url_resolver_fixture

#endif
