#include "url_resolver_cache.hpp"

#include "streams.hpp"
#include "url_resolver.hpp"
#include "url_resolver_curl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string lower_case(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The host and port that a location reaches, as the name of its cache directory
// ("a.example:443"), so that a program cached from one origin is never handed out for another.
// Only plain host names and IP literals are read: for anything else curl's reading of the
// location could differ from ours. User info must already be removed.
std::optional<std::string> origin_directory_name(const std::string &url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return std::nullopt;
    const std::string scheme = lower_case(url.substr(0, scheme_end));
    const char *default_port = scheme == "http" ? "80" : scheme == "https" ? "443" : nullptr;
    if (!default_port)
        return std::nullopt;
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string::npos)
        authority_end = url.size();
    const std::string authority = url.substr(authority_start, authority_end - authority_start);

    std::size_t host_end;
    const char *host_characters;
    if (authority.starts_with('[')) {
        host_end = authority.find(']');
        if (host_end == std::string::npos)
            return std::nullopt;
        host_end++;
        host_characters = "[]0123456789abcdefABCDEF:.";
    } else {
        host_end = std::min(authority.find(':'), authority.size());
        host_characters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
    }
    const std::string host = authority.substr(0, host_end);
    if (host.empty() || host == "[]" ||
        host.find_first_not_of(host_characters) != std::string::npos)
        return std::nullopt;

    std::string port = default_port;
    if (host_end < authority.size()) {
        if (authority[host_end] != ':')
            return std::nullopt;
        const std::string given = authority.substr(host_end + 1);
        if (!given.empty()) {
            if (given.size() > 5 || given.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            const unsigned long number = std::stoul(given);
            if (number == 0 || number > 65535)
                return std::nullopt;
            port = std::to_string(number);
        }
    }
    return lower_case(host) + ":" + port;
}

void report_refused_directory(const fs::path &directory, const char *problem) {
    korvana::report("refusing cache directory ", quoted(directory.string()), ": ", problem);
}

// The cache runs as root under a world-writable default parent, so a directory that someone
// else could have placed or could write into is never trusted.
bool is_private_directory(const fs::path &directory) {
    struct stat status;
    const char *problem = nullptr;
    if (::lstat(directory.c_str(), &status) != 0)
        problem = std::strerror(errno);
    else if (S_ISLNK(status.st_mode))
        problem = "it is a symbolic link";
    else if (!S_ISDIR(status.st_mode))
        problem = "it is not a directory";
    else if (status.st_uid != ::geteuid())
        problem = "it is not owned by the effective user";
    else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        problem = "it is writable by group or others";
    if (!problem)
        return true;
    report_refused_directory(directory, problem);
    return false;
}

// Whoever can change a directory above the cache root chooses where root writes. Each existing
// one must be owned by root or the effective user and writable by others only when sticky (as
// /tmp is); a symbolic link on the way is followed only when one of them owns it. Missing
// directories are made by us, privately, and checked again once they exist.
bool ancestors_are_trusted(const fs::path &root) {
    std::deque<std::string> pending;
    for (const fs::path &component : root.parent_path().relative_path())
        pending.push_back(component.string());
    const uid_t user = ::geteuid();
    fs::path resolved;
    fs::path next = "/";
    int links = 0;
    for (;;) {
        struct stat status;
        if (::lstat(next.c_str(), &status) != 0) {
            if (errno == ENOENT)
                return true;
            report_refused_directory(next, std::strerror(errno));
            return false;
        }
        if (status.st_uid != 0 && status.st_uid != user) {
            report_refused_directory(next, "it is owned by another user");
            return false;
        }
        if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            ssize_t length = ::readlink(next.c_str(), target, sizeof(target));
            // A loop of links never ends otherwise; the kernel gives up after 40 as well.
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof(target) || ++links > 40) {
                report_refused_directory(next, "its symbolic link cannot be followed");
                return false;
            }
            fs::path link(std::string(target, static_cast<std::size_t>(length)));
            if (link.is_absolute())
                resolved = "/";
            std::deque<std::string> expanded;
            for (const fs::path &component : link.relative_path())
                expanded.push_back(component.string());
            pending.insert(pending.begin(), expanded.begin(), expanded.end());
        } else if (!S_ISDIR(status.st_mode)) {
            report_refused_directory(next, "it is not a directory");
            return false;
        } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
            report_refused_directory(next, "it is writable by group or others");
            return false;
        } else {
            resolved = next;
        }
        // "." and ".." lead to places already checked.
        std::string name;
        while (name.empty()) {
            if (pending.empty())
                return true;
            name = pending.front();
            pending.pop_front();
            if (name == "..")
                resolved = resolved.parent_path();
            if (name == "." || name == "..")
                name.clear();
        }
        next = resolved / name;
    }
}

bool cache_directories_are_private(const cache_location &location) {
    if (!ancestors_are_trusted(location.root) || !is_private_directory(location.root) ||
        !is_private_directory(location.origin))
        return false;
    return location.directory == location.origin || is_private_directory(location.directory);
}

// Creates every missing directory on the way with mode 0700.
bool make_private_directories(const fs::path &directory) {
    fs::path prefix;
    for (const fs::path &component : directory) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            korvana::report("cannot create cache directory ", quoted(prefix.string()), ": ",
                            std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Opens a cached file without following a symbolic link; only a regular file is accepted.
int open_cached_file(const fs::path &file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const char *problem = nullptr;
    struct stat status;
    if (fd < 0)
        problem = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    else if (::fstat(fd, &status) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        problem = "it is not a regular file";
    if (!problem)
        return fd;
    if (fd >= 0)
        ::close(fd);
    korvana::report("refusing cached file ", quoted(file.string()), ": ", problem);
    return -1;
}

bool read_whole_fd(int fd, std::vector<char> &bytes) {
    bytes.clear();
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            bytes.clear();
            return false;
        }
        if (got == 0)
            return true;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

// Reads a cached file into `bytes`; false (after a message) when it is not to be trusted.
bool read_cached_file(const fs::path &file, std::vector<char> &bytes, bool announce) {
    int fd = open_cached_file(file);
    if (fd < 0)
        return false;
    if (announce)
        korvana::report("use cache: ", quoted(file.string()));
    // An unreadable file gives no bytes, like a local file that cannot be read.
    read_whole_fd(fd, bytes);
    ::close(fd);
    return true;
}

// Downloads into a temporary file of the cache directory and renames it into place only after
// a complete download, so a failed or interrupted one never passes for a cached program.
bool download(const cache_location &location, const std::string &url, const std::string &shown) {
    korvana::report("download with curl: ", shown);
    // The way to the root is checked before anything is made below it, so no directory is
    // created through a place that someone else controls; and again once it all exists.
    if (!ancestors_are_trusted(location.root) || !make_private_directories(location.root) ||
        !ancestors_are_trusted(location.root) || !is_private_directory(location.root))
        return false;
    if (!make_private_directories(location.origin) || !is_private_directory(location.origin))
        return false;
    if (location.directory != location.origin && (!make_private_directories(location.directory) ||
                                                  !is_private_directory(location.directory)))
        return false;

    std::string temporary = (location.directory / ".download.XXXXXX").string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        korvana::report("cannot create a file in ", quoted(location.directory.string()), ": ",
                        std::strerror(errno));
        return false;
    }
    ::close(fd);

    struct stat status;
    bool done = run_curl(temporary, url) && ::lstat(temporary.c_str(), &status) == 0 &&
                S_ISREG(status.st_mode) && ::rename(temporary.c_str(), location.file.c_str()) == 0;
    if (!done)
        ::unlink(temporary.c_str());
    return done;
}

} // namespace

std::string get_local_home_path_from_env() {
    const char *home = std::getenv("KORVANA_HOME");
    return home ? home : "/tmp/vusk/";
}

std::optional<cache_location> get_url_local_path(const std::string &url) {
    auto p1 = url.rfind('/');
    auto p2 = p1 == std::string::npos || p1 == 0 ? std::string::npos : url.rfind('/', p1 - 1);
    if (p1 == std::string::npos || p2 == std::string::npos) {
        korvana::report("invalid url in get_url_local_path");
        return std::nullopt;
    }
    std::string directory_name = url.substr(p2 + 1, p1 - p2 - 1);
    std::string resource_name = url.substr(p1 + 1);
    // An empty file name would name the cache directory itself.
    if (resource_name.empty()) {
        korvana::report("refusing url without a file name after its last '/': ", url);
        return std::nullopt;
    }
    // "." and ".." would lead out of the place the layout gives.
    if (directory_name == "." || directory_name == ".." || resource_name == "." ||
        resource_name == "..") {
        korvana::report("refusing url whose cache path would leave the cache root: ", url);
        return std::nullopt;
    }

    auto origin = origin_directory_name(url);
    if (!origin) {
        korvana::report("refusing url without a plain http(s) host and port: ", url);
        return std::nullopt;
    }

    std::string home = get_local_home_path_from_env();
    std::error_code error;
    std::string root = home.empty() ? std::string() : fs::absolute(home, error).string();
    if (error || root.empty()) {
        korvana::report("cannot make the cache root ", quoted(home), " absolute");
        return std::nullopt;
    }
    // A trailing '/' would make lstat() follow a symbolic link at the root.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/") {
        korvana::report("refusing \"/\" as the cache root");
        return std::nullopt;
    }

    cache_location location;
    location.root = root;
    location.origin = location.root / *origin;
    location.directory =
        directory_name.empty() ? location.origin : location.origin / directory_name;
    location.file = location.directory / resource_name;
    return location;
}

bool is_in_cache(const cache_location &location) {
    struct stat status;
    return ::lstat(location.file.c_str(), &status) == 0;
}

bool read_from_cache(const cache_location &location, std::vector<char> &bytes) {
    return cache_directories_are_private(location) && read_cached_file(location.file, bytes, true);
}

bool download_into_cache(const cache_location &location, const std::string &url,
                         const std::string &shown, std::vector<char> &bytes) {
    return download(location, url, shown) && read_cached_file(location.file, bytes, false);
}
