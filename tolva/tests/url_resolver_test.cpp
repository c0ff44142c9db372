#include "test_support.hpp"
#include "url_resolver_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace url_resolver_fixture;

TEST_F(UrlResolver, LocalFilesAreReadWholeAndTypedBySuffix) {
    test_support::write_file(scratch / "prog.json", "{\"a\":1}");
    test_support::write_file(scratch / "mod.wasm", std::string("\0asm\xff", 5));
    test_support::write_file(scratch / "prog.txt", "text");
    test_support::write_file(scratch / "http_local.json", "local");

    resolution json = resolve("prog.json");
    EXPECT_TRUE(json.resolved);
    EXPECT_EQ(json.config.prog_type, prog_type_json);
    EXPECT_EQ(json.bytes(), "{\"a\":1}");
    EXPECT_EQ(json.out + json.err, "");
    EXPECT_EQ(json.config.args, (std::vector<std::string>{"prog.json", "--flag"}));

    resolution wasm = resolve((scratch / "mod.wasm").string());
    EXPECT_TRUE(wasm.resolved);
    EXPECT_EQ(wasm.config.prog_type, prog_type_wasm);
    EXPECT_EQ(wasm.bytes(), std::string("\0asm\xff", 5));

    // A location that is a local file and also begins with "http" is the local file.
    resolution local = resolve("http_local.json");
    EXPECT_TRUE(local.resolved);
    EXPECT_EQ(local.bytes(), "local");
    EXPECT_TRUE(server.requests().empty());

    for (const char *rejected : {"prog.txt", "package.json", "a-b", "a.b", "name:x:y"}) {
        SCOPED_TRACE(rejected);
        resolution r = resolve(rejected);
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(r.err, std::string("invalid url: ") + rejected + "\n");
        EXPECT_EQ(r.config.prog_type, prog_type_unknown);
    }
}

TEST_F(UrlResolver, CredentialsInAUrlAreNeverShownOrStored) {
    std::string url = "http://user:s3cret@127.0.0.1:" + server.base().substr(17) + "/creds.json";
    server.serve("/creds.json", "{}");
    resolution r = resolve(url);
    EXPECT_TRUE(r.resolved);
    EXPECT_EQ(notices(r.err), "download with curl: " + server.base() + "/creds.json\n");
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    for (const auto &entry : fs::recursive_directory_iterator(cache))
        EXPECT_EQ(entry.path().string().find("s3cret"), std::string::npos) << entry.path();

    resolution missing = resolve("https://u:pw@127.0.0.1:1/x/missing.json");
    EXPECT_FALSE(missing.resolved);
    EXPECT_EQ((missing.out + missing.err).find("pw@"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("invalid url: https://127.0.0.1:1/x/missing.json"),
              std::string::npos);
}

TEST_F(UrlResolver, RepositoryInALocalDirectoryIsReadInPlace) {
    fs::path repo = scratch / "repo";
    test_support::write_file(repo / "pkg" / "package.json", "package");
    test_support::write_file(repo / "both" / "package.json", "package");
    test_support::write_file(repo / "both" / "app.wasm", "module");
    test_support::write_file(repo / "http" / "package.json", "named http");
    test_support::write_file(repo / "httpd" / "package.json", "never");
    setenv("KORVANA_REPOSITORY", (repo.string() + "/").c_str(), 1);

    struct repo_case {
        const char *name;
        std::string bytes;
        int type;
        std::string address;
    };
    for (const repo_case &c : {
             repo_case{"pkg", "package", prog_type_json, "pkg/package.json"},
             repo_case{"pkg:stable", "package", prog_type_json, "pkg/package.json"},
             repo_case{"pkg:", "package", prog_type_json, "pkg/package.json"},
             repo_case{"both", "module", prog_type_wasm, "both/app.wasm"},
             repo_case{"http", "named http", prog_type_json, "http/package.json"},
         }) {
        SCOPED_TRACE(c.name);
        resolution r = resolve(c.name);
        EXPECT_TRUE(r.resolved);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(r.bytes(), c.bytes);
        EXPECT_EQ(r.config.prog_type, c.type);
        EXPECT_EQ(r.config.url, repo.string() + "/" + c.address);
        EXPECT_EQ(r.config.args, (std::vector<std::string>{c.name, "--flag"}));
    }

    // Names up to 255 characters are looked up; longer ones are no names at all (a matcher
    // that recursed per character overflowed the stack on them).
    std::string longest(255, 'n');
    test_support::write_file(repo / longest / "package.json", "long");
    EXPECT_EQ(resolve(longest).bytes(), "long");
    EXPECT_FALSE(resolve(longest + ":stable").resolved); // the tag counts too
    for (std::size_t length : {256, 30'000, 1'000'000}) {
        std::string name(length, 'n');
        resolution r = resolve(name);
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(r.err, "invalid url: " + name + "\n");
    }

    // "httpd" is taken for a URL that cannot be cached; the repository is never asked.
    EXPECT_FALSE(resolve("httpd").resolved);

    // An empty base leaves the addresses relative to the current directory.
    setenv("KORVANA_REPOSITORY", "", 1);
    test_support::write_file(scratch / "rel" / "package.json", "relative");
    resolution relative = resolve("rel");
    EXPECT_TRUE(relative.resolved);
    EXPECT_EQ(relative.config.url, "rel/package.json");
    EXPECT_EQ(relative.bytes(), "relative");
}

TEST_F(UrlResolver, RepositoryOverHttpTriesTheModuleFirstAndHonoursLatest) {
    server.serve("/repo/tool/package.json", "{\"pkg\":1}");
    setenv("KORVANA_REPOSITORY", (server.base() + "/repo/").c_str(), 1);
    std::string wasm = server.base() + "/repo/tool/app.wasm";
    std::string json = server.base() + "/repo/tool/package.json";

    resolution first = resolve("tool");
    EXPECT_TRUE(first.resolved);
    EXPECT_EQ(notices(first.err),
              "download with curl: " + wasm + "\ndownload with curl: " + json + "\n");
    EXPECT_EQ(first.config.url, json);
    EXPECT_EQ(first.config.prog_type, prog_type_json);
    EXPECT_TRUE(first.config.use_cache);

    resolution cached = resolve("tool:stable");
    EXPECT_TRUE(cached.resolved);
    EXPECT_EQ(notices(cached.err), "download with curl: " + wasm + "\nuse cache: " +
                                       quoted(stored / "tool" / "package.json") + "\n");

    resolution latest = resolve("tool:latest");
    EXPECT_TRUE(latest.resolved);
    EXPECT_EQ(notices(latest.err),
              "download with curl: " + wasm + "\ndownload with curl: " + json + "\n");
    EXPECT_FALSE(latest.config.use_cache);

    server.serve("/repo/tool/app.wasm", "module");
    resolution module = resolve("tool:latest");
    EXPECT_TRUE(module.resolved);
    EXPECT_EQ(notices(module.err), "download with curl: " + wasm + "\n");
    EXPECT_EQ(module.config.prog_type, prog_type_wasm);
    EXPECT_EQ(module.bytes(), "module");

    resolution none = resolve("absent");
    EXPECT_FALSE(none.resolved);
    EXPECT_TRUE(none.err.ends_with("invalid url: absent\n"));
    EXPECT_EQ(none.config.url, "absent");
}

// A bare name must never fetch a program from a domain that someone could register.
TEST_F(UrlResolver, WithoutARepositoryNamesComeFromAReservedExampleDomain) {
    unsetenv("KORVANA_REPOSITORY");
    const fs::path kept = cache / "repository.example.org:443" / "tool";
    make_private(cache, kept);
    test_support::write_file(kept / "app.wasm", "module");
    resolution r = resolve("tool");
    EXPECT_TRUE(r.resolved) << r.err;
    EXPECT_EQ(r.config.url, "https://repository.example.org/tool/app.wasm");
    EXPECT_EQ(notices(r.err), "use cache: " + quoted(kept / "app.wasm") + "\n");
    EXPECT_EQ(r.bytes(), "module");
}

// Puts `fd` in place of standard input for the length of one call.
template <typename Call> auto with_stdin(int fd, Call call) {
    int saved = ::dup(STDIN_FILENO);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
    std::clearerr(stdin);
    auto result = call();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    std::clearerr(stdin);
    return result;
}

TEST_F(UrlResolver, StandardInputIsReadWholeFromAPipeAndRefusedFromATerminal) {
    const std::string bytes("{\"x\":\xff\0}", 8);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size()), 8);
    ::close(pipe_fds[1]);
    resolution piped = with_stdin(pipe_fds[0], [] { return resolve("--"); });
    EXPECT_TRUE(piped.resolved);
    EXPECT_EQ(piped.bytes(), bytes);
    EXPECT_EQ(piped.config.prog_type, prog_type_json);

    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    resolution empty = with_stdin(pipe_fds[0], [] { return resolve("--"); });
    EXPECT_TRUE(empty.resolved);
    EXPECT_TRUE(empty.config.program_data_buffer.empty());

    int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    int follower = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(follower, 0);
    resolution tty = with_stdin(follower, [] { return resolve("--"); });
    ::close(terminal);
    EXPECT_FALSE(tty.resolved);
    EXPECT_EQ(tty.out, "");
    EXPECT_EQ(tty.err, "please input a file by pipe.\n");
}

} // namespace
