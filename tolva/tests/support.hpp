// What the front end's tests share: an HTTP server on 127.0.0.1 and a child process whose
// output can be awaited.
#ifndef TOLVA_TESTS_SUPPORT_HPP
#define TOLVA_TESTS_SUPPORT_HPP

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Gives tests the two outside parties they need: an HTTP server on threads of the test process,
// and a spawned program whose output streams are read by threads. The server's accept loop starts
// one thread per connection, which looks up the requested path in maps the test has filled; a path
// not yet registered when its request arrives gets a 404. The child's readers append to shared
// text under a mutex and signal a condition variable, on which a waiting test sleeps. Complete
// output is handed out only after the child has been waited for and both readers joined.
extern char **environ;

namespace support {

namespace fs = std::filesystem;

// Serves fixed bodies by path over HTTP/1.0; a path marked as stalling sends its headers and
// part of its body, then hangs until the server is destroyed.
class http_server {
public:
    http_server() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname
        // below reads back the chosen one.
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }
    ~http_server() {
        // The order matters: only the acceptor adds to `connections`, so once it has been joined
        // the vector no longer changes and can be walked without a lock.
        stopping = true;
        acceptor.join();
        for (std::thread &t : connections)
            t.join();
        ::close(listener);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    void serve(const std::string &path, std::string body) {
        std::lock_guard lock(mutex);
        bodies[path] = std::move(body);
    }
    // Answers `path` with a 302 whose body is an HTML page, to `location` (no Location header
    // when it is empty).
    void redirect(const std::string &path, std::string location) {
        std::lock_guard lock(mutex);
        redirects[path] = std::move(location);
    }
    // Answers with the partial body under a declared length, then keeps the connection open.
    void stall(const std::string &path, std::string partial, std::uint64_t declared = 100000) {
        std::lock_guard lock(mutex);
        stalls[path] = {std::move(partial), declared};
    }
    // Paths in the order their requests were taken up, repeats included. A request that is not a
    // readable GET appears as an empty string.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }

private:
    void accept_loop() {
        while (!stopping) {
            // The 20 ms limit brings the loop back to `stopping`; a plain blocking accept would
            // keep the destructor waiting for one more client.
            pollfd ready = {listener, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                connections.emplace_back([this, connection] { answer(connection); });
        }
    }

    void answer(int connection) {
        std::string request;
        char chunk[4096];
        // The blank line that ends the headers may arrive split over several reads, so the whole
        // text gathered so far is searched each time.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd ready = {connection, POLLIN, 0};
            // A client silent for a second is answered on what it has sent so far. This also
            // bounds how long the destructor waits for this thread here.
            if (stopping || ::poll(&ready, 1, 1000) <= 0)
                break;
            ssize_t got = ::read(connection, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        std::smatch line;
        std::string path;
        // "GET /a.json HTTP/1.1" gives "/a.json"; any other method leaves the path empty.
        if (std::regex_search(request, line, std::regex("^GET ([^ ]+) HTTP")))
            path = line[1].str();
        std::string response;
        std::optional<std::pair<std::string, std::uint64_t>> stalled;
        {
            std::lock_guard lock(mutex);
            // Recorded before anything is sent, so a client that has its answer is already listed
            // in requests().
            seen.push_back(path);
            // A path registered in more than one way is answered as a stall first, then as a
            // redirect, then with its body.
            if (auto found = stalls.find(path); found != stalls.end()) {
                // Copied out so the lock is released before the hang; holding it would block
                // requests() and every other connection.
                stalled = found->second;
            } else if (auto moved = redirects.find(path); moved != redirects.end()) {
                const std::string page = "<html>moved</html>";
                response = "HTTP/1.0 302 Found\r\n" +
                           (moved->second.empty() ? "" : "Location: " + moved->second + "\r\n") +
                           "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
            } else if (auto body = bodies.find(path); body != bodies.end()) {
                response =
                    "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body->second.size()) +
                    "\r\n\r\n" + body->second;
            } else {
                response = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            }
        }
        if (stalled)
            response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(stalled->second) +
                       "\r\n\r\n" + stalled->first;
        send_all(connection, response);
        // With 100000 bytes declared and only a few sent, the client keeps waiting for the rest
        // while the connection stays open.
        while (stalled && !stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(connection);
    }

    static void send_all(int connection, const std::string &data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error return; SIGPIPE would end the whole test process.
            ssize_t n = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> connections;
    // Guards the three answer maps and `seen`, which the test and the connection threads share.
    std::mutex mutex;
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::pair<std::string, std::uint64_t>> stalls;
    std::map<std::string, std::string> redirects;
    std::vector<std::string> seen;
};

struct run_options {
    // Added to the inherited environment; an equal name replaces the inherited value.
    std::map<std::string, std::string> environment;
    // Given: a pipe that carries these bytes, then the end of input. Else /dev/null.
    std::optional<std::string> input;
    fs::path directory;
    // A process group of its own, so a "Ctrl-C" can go to it and to its children.
    bool own_group = true;
};

// A child process with its standard output and error collected as they arrive.
class child {
public:
    // words[0] must exist and be a path to the program, as PATH is not searched.
    child(const std::vector<std::string> &words, const run_options &options = {}) {
        int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
        // Close-on-exec keeps the raw pipe ends out of the new program; the dup2 copies on 0, 1
        // and 2 survive. A child that inherited the write end of its own input would never see
        // that input end.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.input) {
            if (::pipe2(in_pipe, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        if (!options.directory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        // An ignored signal stays ignored across exec. The reset makes Ctrl-C and a closed pipe
        // act on the child by default, whatever the test runner had set.
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (options.own_group) {
            // Group 0 means the child's own pid becomes the group id, which interrupt() relies on
            // when it signals -pid.
            posix_spawnattr_setpgroup(&attributes, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attributes, flags);

        std::map<std::string, std::string> environment;
        for (char **entry = environ; *entry; ++entry) {
            std::string text = *entry;
            auto eq = text.find('=');
            // Split at the first '=' only: "A=b=c" gives the name "A" and the value "b=c".
            environment[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
        }
        for (const auto &[key, value] : options.environment)
            environment[key] = value;
        std::vector<std::string> env_texts;
        for (const auto &[key, value] : environment)
            env_texts.push_back(key + "=" + value);
        // The pointers refer into env_texts, so that vector must be complete first: growing it
        // could move the strings.
        std::vector<char *> env_pointers;
        for (std::string &text : env_texts)
            env_pointers.push_back(text.data());
        env_pointers.push_back(nullptr);
        std::vector<std::string> argv_texts = words;
        std::vector<char *> argv;
        for (std::string &word : argv_texts)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        int error =
            ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        // As with the two write ends just closed, the parent drops its copy. Had it kept a write
        // end, collect() would never see end of file and joining the reader would hang.
        if (in_pipe[0] >= 0)
            ::close(in_pipe[0]);
        if (error != 0)
            throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(error));
        // Reading starts before input is written; otherwise a child that prints much while being
        // fed could fill its output pipe, stop reading, and leave both sides blocked.
        out_reader = std::thread([this, fd = out_pipe[0]] { collect(fd, out); });
        err_reader = std::thread([this, fd = err_pipe[0]] { collect(fd, err); });
        if (options.input) {
            std::string input = *options.input;
            std::size_t written = 0;
            while (written < input.size()) {
                ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
                if (n <= 0)
                    break;
                written += static_cast<std::size_t>(n);
            }
            ::close(in_pipe[1]);
        }
    }
    ~child() {
        // A child not yet waited for is killed and reaped here, which lets the readers reach end
        // of file and be joined.
        if (!status) {
            ::kill(pid, SIGKILL);
            wait(std::chrono::seconds(10));
        }
        if (out_reader.joinable())
            out_reader.join();
        if (err_reader.joinable())
            err_reader.join();
    }
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    // Waits until standard output (or error) holds a match of `pattern`.
    bool wait_for(const std::string &pattern, std::chrono::milliseconds timeout,
                  bool on_stderr = false) {
        std::regex expression(pattern);
        std::unique_lock lock(mutex);
        // The search covers all output since the start, so text that arrived before the call
        // counts at once. False means the timeout passed without a match.
        return changed.wait_for(
            lock, timeout, [&] { return std::regex_search(on_stderr ? err : out, expression); });
    }

    // "Ctrl-C": SIGINT to the child's whole process group.
    void interrupt() { ::kill(-pid, SIGINT); }

    // The exit status (or 128 + signal); kills the child after `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // A child can be reaped only once, so later calls return the stored status and ignore
        // their timeout.
        if (status)
            return *status;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int raw = 0;
        for (;;) {
            // WNOHANG returns 0 while the child runs, which lets the loop keep its deadline; a
            // blocking waitpid could not.
            pid_t done = ::waitpid(pid, &raw, WNOHANG);
            if (done == pid)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &raw, 0);
                timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // exit(1) gives 1; death by SIGINT, signal 2, gives 130.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return *status;
    }

    // What standard output has carried so far, while the child runs on.
    std::string stdout_so_far() {
        std::lock_guard lock(mutex);
        return out;
    }

    // Blocks until the child has ended, and kills it after wait()'s default 30 seconds; use
    // stdout_so_far() for a child that should run on.
    std::string stdout_text() {
        finish_reading();
        std::lock_guard lock(mutex);
        return out;
    }
    std::string stderr_text() {
        finish_reading();
        std::lock_guard lock(mutex);
        return err;
    }

    pid_t pid = -1;
    bool timed_out = false;

private:
    void collect(int fd, std::string &into) {
        char chunk[4096];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            // Locked only after the blocking read, so a quiet child does not keep wait_for() from
            // looking at the text.
            std::lock_guard lock(mutex);
            into.append(chunk, static_cast<std::size_t>(got));
            changed.notify_all();
        }
        ::close(fd);
    }
    // Output is complete once the child is gone and both pipes are drained.
    void finish_reading() {
        // The readers stop when the last holder of a write end closes it, so a process the child
        // left behind with its output open delays the joins below.
        wait();
        if (out_reader.joinable())
            out_reader.join();
        if (err_reader.joinable())
            err_reader.join();
    }

    // Empty until wait() has reaped the child; the destructor takes that to mean it must still be
    // killed.
    std::optional<int> status;
    std::thread out_reader, err_reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::string out, err;
};

// "a\n\nb" gives "a", "" and "b". A final newline adds no empty line, and empty text gives no
// lines.
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            result.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        result.push_back(line);
    return result;
}

} // namespace support

#endif
