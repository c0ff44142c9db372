/*
 * Runs curl as a child process to fetch one URL into a file and tells the caller whether that
 * worked. The child inherits the environment and is started without a shell, so the URL reaches it
 * as one argument. Success needs both exit status 0 and a three-character HTTP code starting with
 * 2, which curl sends back through a pipe.
 */
#include "url_resolver_curl.hpp"
#include "streams.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

// What one download may write: far above any package or module, far below a full disk.
constexpr const char *max_download_size = "268435456";
constexpr const char *max_redirects = "5";

} // namespace

bool run_curl(const std::string &target, const std::string &url) {
    // --globoff keeps the brackets of an IPv6 literal from being read as a pattern, and
    // --proto-redir holds redirects to http and https too.
    std::vector<std::string> words = {"curl",        "--fail",         "--no-progress-meter",
                                      "--globoff",   "--max-filesize", max_download_size,
                                      "--location",  "--max-redirs",   max_redirects,
                                      "--proto",     "=http,https",    "--proto-redir",
                                      "=http,https", "--write-out",    "%{http_code}",
                                      "-o",          target,           url};
    // These pointers refer into words, which must stay unchanged until the spawn.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Ctrl-C then stops curl alone, and this process lives on to let download() unlink its
    // temporary file.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_int, old_quit;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    // Ignored signals stay ignored across exec, so the child gets the default actions back.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // curl's standard output carries only the final status code, read from a pipe.
    int status_pipe[2];
    // Close-on-exec leaves curl only the copy on its standard output, so the read below meets end
    // of file once curl exits.
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        korvana::report("cannot start curl: ", std::strerror(errno));
        posix_spawnattr_destroy(&attributes);
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGQUIT, &old_quit, nullptr);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, status_pipe[1], STDOUT_FILENO);

    pid_t child = -1;
    int spawn_error = ::posix_spawnp(&child, "curl", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(status_pipe[1]);

    bool succeeded = false;
    // posix_spawnp returns the error number instead of setting errno.
    if (spawn_error != 0) {
        korvana::report("cannot start curl: ", std::strerror(spawn_error));
    } else {
        std::string code;
        char chunk[64];
        for (;;) {
            ssize_t got = ::read(status_pipe[0], chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || code.size() > 16)
                break;
            code.append(chunk, static_cast<std::size_t>(got));
        }
        int status = 0;
        pid_t waited;
        do
            waited = ::waitpid(child, &status, 0);
        while (waited < 0 && errno == EINTR);
        succeeded = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // "200" passes; a "304" that curl itself counts as success is refused here.
        if (succeeded && (code.size() != 3 || code[0] != '2')) {
            korvana::report("refusing download that ended with http status ", code);
            succeeded = false;
        }
    }
    ::close(status_pipe[0]);

    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return succeeded;
}
