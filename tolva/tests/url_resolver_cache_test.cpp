/*
 * Exercises how a URL is turned into a program through an on-disk cache, with a test HTTP server
 * on the other end. The tests resolve a URL and then compare what the resolver printed, what lies
 * on disk and which requests the server recorded. The path being checked is the cache root, then a
 * directory for host and port, then the last two components of the location. Directories, links
 * and KORVANA_HOME have to be set up before the call to resolve, which acts on the state it finds.
 * Some cases give a directory or link to another user, so the tests need the privilege to change
 * owners.
 */
#include "test_support.hpp"
#include "url_resolver_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace url_resolver_fixture;

// True only for an exact match, so a leftover partial download fails the check as much as a
// missing file. Directory iteration has no fixed order, hence the sort; names must be passed in
// sorted order as well. An empty list demands a directory that exists and is empty, because the
// iterator throws when the directory is missing.
bool nothing_but(const fs::path &directory, const std::vector<std::string> &names) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(directory))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found == names;
}

TEST_F(UrlResolver, DownloadsOnceThenUsesTheCacheUnlessItIsOff) {
    server.serve("/b/prog.json", "package one");
    std::string url = server.base() + "/b/prog.json";
    fs::path cached = stored / "b" / "prog.json";

    resolution first = resolve(url);
    EXPECT_TRUE(first.resolved);
    EXPECT_EQ(notices(first.err), "download with curl: " + url + "\n");
    EXPECT_EQ(first.bytes(), "package one");
    EXPECT_EQ(first.config.prog_type, prog_type_json);
    EXPECT_EQ(test_support::read_file(cached), "package one");
    // Equality covers the whole mode, so the root, the origin's directory and the one below it
    // must each be exactly 0700, not merely closed to writing by others.
    EXPECT_EQ(fs::status(cache).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(stored).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(stored / "b").permissions(), fs::perms::owner_all);
    EXPECT_TRUE(nothing_but(stored / "b", {"prog.json"}));

    // Changing the body on the server makes the two sources distinguishable: "package one" can now
    // come only from disk, "package two" only from a new download.
    server.serve("/b/prog.json", "package two");
    resolution second = resolve(url);
    EXPECT_TRUE(second.resolved);
    EXPECT_EQ(notices(second.err), "use cache: " + quoted(cached) + "\n");
    EXPECT_EQ(second.bytes(), "package one");
    EXPECT_EQ(server.requests().size(), 1u);

    // Passing false skips the lookup but not the store: the new body replaces the cached file, as
    // the last check of this test shows.
    resolution fresh = resolve(url, false);
    EXPECT_TRUE(fresh.resolved);
    EXPECT_EQ(notices(fresh.err), "download with curl: " + url + "\n");
    EXPECT_EQ(fresh.bytes(), "package two");
    EXPECT_EQ(test_support::read_file(cached), "package two");
}

// Nothing is served at this path at first, and curl reports an HTTP error status as exit code 22.
// The directory b is still expected to exist afterwards, only empty, because it is made even when
// the download then fails.
TEST_F(UrlResolver, FailedDownloadLeavesNothingInTheCache) {
    std::string url = server.base() + "/b/missing.json";
    resolution r = resolve(url);
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(notices(r.err), "download with curl: " + url + "\n");
    EXPECT_NE(r.err.find("curl: (22)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("invalid url: " + url + "\n")) << r.err;
    EXPECT_TRUE(nothing_but(stored / "b", {}));

    // A later run downloads again instead of taking a leftover for the program.
    server.serve("/b/missing.json", "now here");
    resolution later = resolve(url);
    EXPECT_TRUE(later.resolved);
    EXPECT_EQ(later.bytes(), "now here");
}

// Only a final 2xx body is a program: a redirect is followed (http and https only, a bounded
// number of times), never cached as the package.
TEST_F(UrlResolver, RedirectsAreFollowedAndOnlyAFinalSuccessIsCached) {
    server.serve("/final/p.json", "{\"moved\":1}");
    server.redirect("/r/p.json", server.base() + "/final/p.json");
    resolution followed = resolve(server.base() + "/r/p.json");
    EXPECT_TRUE(followed.resolved) << followed.err;
    EXPECT_EQ(followed.bytes(), "{\"moved\":1}");
    // The copy is filed under the URL that was asked for, /r/p.json, not under /final/p.json where
    // the body came from.
    EXPECT_EQ(test_support::read_file(stored / "r" / "p.json"), "{\"moved\":1}");

    // location is the redirect target the server hands out for path, and message is a fragment
    // that must appear somewhere in the error output.
    struct refused_case {
        std::string path;
        std::string location;
        std::string message;
    };
    // The loop points at itself until curl reaches its redirect limit (47), and the file: target
    // is a protocol curl has been told not to follow (1). The empty location ends at the 302
    // itself, which is no error to curl, so that refusal depends on the resolver looking at the
    // final status.
    const std::vector<refused_case> cases = {
        {"/loop/p.json", server.base() + "/loop/p.json", "curl: (47)"},
        {"/nowhere/p.json", "", "refusing download that ended with http status 302\n"},
        {"/local/p.json", "file:///etc/hostname", "curl: (1)"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.path);
        server.redirect(c.path, c.location);
        std::string url = server.base() + c.path;
        resolution r = resolve(url);
        EXPECT_FALSE(r.resolved);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("invalid url: " + url + "\n")) << r.err;
        // For "/loop/p.json" the parent's last component is "loop", so this looks at stored/loop,
        // which must exist and hold nothing.
        EXPECT_TRUE(nothing_but(stored / fs::path(c.path).parent_path().filename(), {}));
    }
}

// Whoever can change a directory on the way to the cache root would choose where root writes.
TEST_F(UrlResolver, EveryDirectoryOnTheWayToTheCacheRootIsChecked) {
    server.serve("/b/p.json", "{}");
    std::string url = server.base() + "/b/p.json";
    // Shared target of two links below, one owned by another user and one by the test's own, so
    // only the link's owner differs between those cases.
    fs::create_directories(scratch / "real");

    // prepare builds what lies above home, and home then becomes the cache root. Apart from "/",
    // prepare leaves home itself uncreated, so a refusal must come from a directory or link
    // further up. refusal is matched as a fragment of the error output.
    struct way_case {
        const char *name;
        std::function<void()> prepare;
        fs::path home;
        std::string refusal; // "" when the download goes ahead
    };
    const std::vector<way_case> cases = {
        {"open directory on the way",
         [&] {
             fs::create_directories(scratch / "open");
             // Set explicitly because the umask would trim the mode at creation. With 0777 and no
             // sticky bit, any user could rename or replace the cache directory inside it.
             fs::permissions(scratch / "open", fs::perms::all);
         },
         scratch / "open" / "cache",
         "refusing cache directory " + quoted(scratch / "open") +
             ": it is writable by group or others\n"},
        {"directory on the way owned by someone else",
         [&] {
             // The level "deeper" is never created here, so the check has to reach past missing
             // directories to the nearest one that exists.
             fs::create_directories(scratch / "theirs");
             ASSERT_EQ(::chown((scratch / "theirs").c_str(), 65534, 65534), 0);
         },
         scratch / "theirs" / "deeper" / "cache",
         "refusing cache directory " + quoted(scratch / "theirs") +
             ": it is owned by another user\n"},
        {"symbolic link on the way owned by someone else",
         [&] {
             fs::create_directory_symlink(scratch / "real", scratch / "their-link");
             // lchown changes the link itself. A plain chown would follow it and give away
             // scratch/real, which the later case with an own link needs unchanged in order to be
             // accepted.
             ASSERT_EQ(::lchown((scratch / "their-link").c_str(), 65534, 65534), 0);
         },
         scratch / "their-link" / "cache",
         "refusing cache directory " + quoted(scratch / "their-link") +
             ": it is owned by another user\n"},
        {"link to an open directory",
         [&] {
             fs::create_directories(scratch / "open2");
             fs::permissions(scratch / "open2", fs::perms::all);
             // The link has an acceptable owner, so the refusal must name open2: links are
             // followed and their targets judged too.
             fs::create_directory_symlink(scratch / "open2", scratch / "own-link");
         },
         scratch / "own-link" / "cache",
         "refusing cache directory " + quoted(scratch / "open2") +
             ": it is writable by group or others\n"},
        {"own symbolic link on the way",
         [&] { fs::create_directory_symlink(scratch / "real", scratch / "link"); },
         scratch / "link" / "cache", ""},
        {"sticky open directory on the way, as /tmp is",
         [&] {
             fs::create_directories(scratch / "sticky");
             // In a sticky directory only an entry's owner, the directory's owner or root may
             // rename or remove it, so others cannot swap the cache directory despite the open
             // mode.
             fs::permissions(scratch / "sticky", fs::perms::all | fs::perms::sticky_bit);
         },
         scratch / "sticky" / "cache", ""},
        {"the file system's root", [] {}, "/", "refusing \"/\" as the cache root\n"},
    };
    for (const way_case &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        setenv("KORVANA_HOME", c.home.c_str(), 1);
        // Counted anew for each case, since the two accepted cases download and the count is no
        // longer zero when "/" is tried last.
        auto requests = server.requests().size();
        resolution r = resolve(url, false);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.resolved) << r.err;
            EXPECT_EQ(test_support::read_file(c.home / origin / "b" / "p.json"), "{}");
            continue;
        }
        EXPECT_FALSE(r.resolved);
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(server.requests().size(), requests);
        // For "/" this check would look at the machine's real root directory, outside the scratch
        // area, so it is left out.
        if (c.home != "/") {
            EXPECT_FALSE(fs::exists(c.home / origin));
        }
    }
}

TEST_F(UrlResolver, DownloadLargerThanTheLimitIsRefusedAtOnce) {
    // The server announces 300 MB and then sends nothing more: curl must give up on the
    // announcement (its "Maximum file size exceeded") instead of waiting for the bytes.
    server.stall("/b/huge.json", "{", 300'000'000);
    std::string url = server.base() + "/b/huge.json";
    resolution r = resolve(url);
    EXPECT_FALSE(r.resolved);
    EXPECT_NE(r.err.find("curl: (63)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("invalid url: " + url + "\n")) << r.err;
    // The byte that did arrive must not stay behind as a partial file.
    EXPECT_TRUE(nothing_but(stored / "b", {}));
}

TEST_F(UrlResolver, CachePathComesFromTheLastTwoComponents) {
    // A downloaded file without a known suffix is kept but gives no program.
    server.serve("/a/b/tool", "bytes");
    resolution plain = resolve(server.base() + "/a/b/tool");
    EXPECT_FALSE(plain.resolved);
    EXPECT_TRUE(plain.err.ends_with("invalid url: " + server.base() + "/a/b/tool\n"));
    EXPECT_EQ(test_support::read_file(stored / "b" / "tool"), "bytes");

    // Right after the scheme's "//" the file lies directly under its origin's directory.
    make_private(cache, cache / "only.json:80");
    test_support::write_file(cache / "only.json:80" / "only.json", "{}");
    resolution direct = resolve("http://only.json");
    EXPECT_TRUE(direct.resolved);
    EXPECT_EQ(notices(direct.err),
              "use cache: " + quoted(cache / "only.json:80" / "only.json") + "\n");

    // This begins with "http" but contains no slash to split components at. The output is compared
    // whole, so neither a download notice nor the usual final "invalid url: " line may appear.
    resolution short_url = resolve("httpd");
    EXPECT_FALSE(short_url.resolved);
    EXPECT_EQ(short_url.err, "invalid url in get_url_local_path\n");
}

// Two hosts that share the last two components of a location must not share the program:
// root would run what one server gave for the other without downloading.
TEST_F(UrlResolver, AProgramCachedFromOneOriginIsNeverHandedOutForAnother) {
    support::http_server other;
    // Cutting the scheme off the base URL leaves host and port, which is the name of that server's
    // directory under the cache root.
    const std::string other_origin = other.base().substr(std::string("http://").size());
    server.serve("/x/p.json", "from one");
    other.serve("/x/p.json", "from the other");
    const std::string one_url = server.base() + "/x/p.json";
    const std::string other_url = other.base() + "/x/p.json";

    EXPECT_EQ(resolve(one_url).bytes(), "from one");
    resolution second = resolve(other_url);
    EXPECT_EQ(notices(second.err), "download with curl: " + other_url + "\n");
    EXPECT_EQ(second.bytes(), "from the other");

    // Each origin keeps its own copy.
    resolution again = resolve(one_url);
    EXPECT_EQ(notices(again.err), "use cache: " + quoted(stored / "x" / "p.json") + "\n");
    EXPECT_EQ(again.bytes(), "from one");
    resolution other_again = resolve(other_url);
    EXPECT_EQ(notices(other_again.err),
              "use cache: " + quoted(cache / other_origin / "x" / "p.json") + "\n");
    EXPECT_EQ(other_again.bytes(), "from the other");
    // Four calls, two downloads: each server was asked once and the repeats came from disk.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(UrlResolver, TheOriginsDirectoryIsNamedByHostAndPort) {
    struct origin_case {
        std::string url;
        std::string origin; // "" when the location is refused
    };
    const std::vector<origin_case> cases = {
        {"http://localhost/x/a.json", "localhost:80"},
        {"http://LocalHost:80/x/b.json", "localhost:80"},
        {"httpS://LOCALHOST/x/b.json", "localhost:443"},
        {"http://localhost:/x/c.json", "localhost:80"},
        {"https://localhost/x/a.json", "localhost:443"},
        {"http://localhost:8080/x/a.json", "localhost:8080"},
        {"http://user:pw@localhost:81/x/a.json", "localhost:81"},
        {"http://[::1]:8080/x/a.json", "[::1]:8080"},
        {"http://a.example?q/x/a.json", "a.example:80"},
        // Locations whose host and port curl might read otherwise than the cache would.
        {"http:/localhost/x/a.json", ""},
        {"httpx://localhost/x/a.json", ""},
        {"http:///x/a.json", ""},
        {"http://local host/x/a.json", ""},
        {"http://%6cocalhost/x/a.json", ""},
        {"http://a\\b/x/a.json", ""},
        {"http://[::1/x/a.json", ""},
        {"http://[]/x/a.json", ""},
        {"http://[::1]x/x/a.json", ""},
        {"http://localhost:0/x/a.json", ""},
        {"http://localhost:65536/x/a.json", ""},
        {"http://localhost:8x/x/a.json", ""},
        {"http://localhost:80:80/x/a.json", ""},
    };
    for (const origin_case &c : cases) {
        SCOPED_TRACE(c.url);
        // Start each case without a cache, so that a file from an earlier case cannot answer and a
        // refused location can be shown to create nothing.
        fs::remove_all(cache);
        if (c.origin.empty()) {
            resolution r = resolve(c.url);
            EXPECT_FALSE(r.resolved);
            EXPECT_EQ(r.err, "refusing url without a plain http(s) host and port: " + c.url + "\n");
            EXPECT_FALSE(fs::exists(cache));
            continue;
        }
        // A file placed where the location belongs is taken from there, with no download.
        const std::string file = c.url.substr(c.url.rfind('/') + 1);
        make_private(cache, cache / c.origin / "x");
        // The file's content is the name of its origin, so the bytes returned reveal which
        // directory was read.
        test_support::write_file(cache / c.origin / "x" / file, c.origin);
        resolution r = resolve(c.url);
        EXPECT_TRUE(r.resolved) << r.err;
        EXPECT_EQ(r.bytes(), c.origin);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UrlResolver, CacheRootIsMadeAbsoluteAgainstTheCurrentDirectory) {
    server.serve("/b/p.json", "{}");
    std::string url = server.base() + "/b/p.json";
    // The paths expected below lie under scratch, so the test relies on scratch being the current
    // directory.
    setenv("KORVANA_HOME", "relative-cache", 1);
    resolution first = resolve(url);
    EXPECT_TRUE(first.resolved);
    EXPECT_EQ(test_support::read_file(scratch / "relative-cache" / origin / "b" / "p.json"), "{}");
    resolution second = resolve(url);
    EXPECT_EQ(notices(second.err),
              "use cache: " + quoted(scratch / "relative-cache" / origin / "b" / "p.json") + "\n");

    // An empty root has no absolute form: the location is given up, no repository is asked.
    setenv("KORVANA_HOME", "", 1);
    resolution empty = resolve(url);
    EXPECT_FALSE(empty.resolved);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "cannot make the cache root \"\" absolute\n");
    // Only the first call downloaded: the second used the cache and the third stopped before
    // asking the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Either of the two components may be the bad one: "/../x.json" would name stored/../x.json, which
// is cache/x.json and outside the origin's directory, while "/a/.." has the dots as file name.
// "/a/" has an empty file name and gets a message of its own. Refusal comes before any directory
// is made or request sent.
TEST_F(UrlResolver, ComponentsThatWouldLeaveTheCacheRootAreRefused) {
    for (std::string tail : {"/../x.json", "/./x.json", "/a/..", "/a/.", "/a/"}) {
        SCOPED_TRACE(tail);
        std::string url = server.base() + tail;
        resolution r = resolve(url);
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(r.err,
                  tail == "/a/"
                      ? "refusing url without a file name after its last '/': " + url + "\n"
                      : "refusing url whose cache path would leave the cache root: " + url + "\n");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(UrlResolver, UnsafeCacheDirectoriesAreRefusedWithoutDownloading) {
    server.serve("/b/p.json", "{}");
    std::string url = server.base() + "/b/p.json";
    // Targets for the links below. They lie outside the cache and must still be empty after each
    // case, which shows that nothing was written through a link.
    fs::create_directories(scratch / "elsewhere" / "b");
    fs::create_directories(scratch / "elsewhere-root");

    // refused is the path the message must name, which may be the root or a directory below it,
    // and reason is the text that must follow it.
    struct unsafe_case {
        const char *name;
        std::function<void()> prepare;
        fs::path refused;
        const char *reason;
    };
    const std::vector<unsafe_case> cases = {
        {"root is a symbolic link",
         [&] { fs::create_directory_symlink(scratch / "elsewhere-root", cache); }, cache,
         "it is a symbolic link"},
        {"root writable by others",
         [&] {
             fs::create_directories(cache);
             fs::permissions(cache, fs::perms::all);
         },
         cache, "it is writable by group or others"},
        {"directory writable by group",
         [&] {
             make_private(cache, stored / "b");
             // Mode 0720: write permission for the group alone is enough for a refusal.
             fs::permissions(stored / "b", fs::perms::owner_all | fs::perms::group_write);
         },
         stored / "b", "it is writable by group or others"},
        {"directory owned by someone else",
         [&] {
             make_private(cache, stored / "b");
             ASSERT_EQ(::chown((stored / "b").c_str(), 65534, 65534), 0);
         },
         stored / "b", "it is not owned by the effective user"},
        {"directory is a symbolic link",
         [&] {
             make_private(cache, stored);
             fs::create_directory_symlink(scratch / "elsewhere" / "b", stored / "b");
         },
         stored / "b", "it is a symbolic link"},
        {"origin's directory is a symbolic link",
         [&] {
             make_private(cache, cache);
             // elsewhere already contains a directory b, so following this link would find an
             // ordinary place to write; the link itself has to be noticed.
             fs::create_directory_symlink(scratch / "elsewhere", stored);
         },
         stored, "it is a symbolic link"},
        {"origin's directory writable by others",
         [&] {
             make_private(cache, stored);
             fs::permissions(stored, fs::perms::all);
         },
         stored, "it is writable by group or others"},
    };
    for (const unsafe_case &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symbolic link without following it, so clearing the cache after the
        // first case leaves elsewhere-root in place for the checks.
        fs::remove_all(cache);
        c.prepare();
        resolution r = resolve(url, false);
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(notices(r.err), "download with curl: " + url + "\n");
        // Comparing the whole output fixes the order: the download notice comes first, then the
        // directory check fails, then the URL is given up. The notice therefore does not mean a
        // request was sent, and the server must have seen none.
        EXPECT_EQ(r.err, "download with curl: " + url + "\nrefusing cache directory " +
                             quoted(c.refused) + ": " + c.reason + "\ninvalid url: " + url + "\n");
        EXPECT_TRUE(fs::is_empty(scratch / "elsewhere" / "b"));
        // Nothing is created through a refused root either.
        EXPECT_TRUE(fs::is_empty(scratch / "elsewhere-root"));
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(UrlResolver, CachedEntriesThatAreNoRegularFilesAreRefused) {
    std::string url = server.base() + "/b/p.json";
    make_private(cache, stored / "b");
    // Readable content behind the link, so a resolver that followed it would get data; the empty
    // buffer checked below shows that it did not.
    test_support::write_file(scratch / "secret.json", "not for the cache");

    fs::create_symlink(scratch / "secret.json", stored / "b" / "p.json");
    resolution link = resolve(url);
    EXPECT_FALSE(link.resolved);
    EXPECT_EQ(link.out, "");
    // Matching from the very start rules out a download notice before the refusal. A bad entry is
    // not replaced by a fresh download either, as the empty request list at the end confirms.
    EXPECT_TRUE(link.err.starts_with("refusing cached file " + quoted(stored / "b" / "p.json") +
                                     ": it is a symbolic link\n"))
        << link.err;
    EXPECT_TRUE(link.config.program_data_buffer.empty());

    fs::remove(stored / "b" / "p.json");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // simply opening the entry would hang the test.
    ASSERT_EQ(::mkfifo((stored / "b" / "p.json").c_str(), 0600), 0);
    resolution fifo = resolve(url);
    EXPECT_FALSE(fifo.resolved);
    EXPECT_TRUE(fifo.err.starts_with("refusing cached file " + quoted(stored / "b" / "p.json") +
                                     ": it is not a regular file\n"))
        << fifo.err;

    // In a cache directory that others may write, even a regular file is not trusted.
    fs::remove(stored / "b" / "p.json");
    test_support::write_file(stored / "b" / "p.json", "{}");
    // The file itself is now an ordinary one, which leaves the directory's mode as the only ground
    // for refusal.
    fs::permissions(stored / "b", fs::perms::all);
    resolution open_dir = resolve(url);
    EXPECT_FALSE(open_dir.resolved);
    EXPECT_EQ(open_dir.out, "");
    EXPECT_TRUE(open_dir.err.starts_with("refusing cache directory " + quoted(stored / "b")));
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
