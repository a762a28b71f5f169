// A small protocol client for the tests: starts quarnls with pipes for its
// standard input and output, sends messages and reads what comes back, each
// read bounded in time so a server that stops answering fails the test
// instead of hanging it.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lsclient {

using json = nlohmann::json;

class Client {
public:
    Client();   // starts build/bin/quarnls
    ~Client();  // ends it if it still runs
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void raw(const std::string& bytes);  // bytes exactly as given
    void send(const json& message);      // framed
    // The next message, or a discarded value when none comes in time.
    json next(int timeoutms = 20000);

    // A request and its response (notifications met on the way are kept).
    json request(const std::string& method, const json& params = nullptr);
    void notify(const std::string& method, const json& params = nullptr);
    // The next diagnostics published for `uri`.
    json diagnostics(const std::string& uri);
    // initialize and initialized.
    json initialize();
    // didOpen, and the diagnostics it brings.
    json open(const std::string& uri, const std::string& text, int version = 1);
    // Closes the server's input and waits for its exit status.
    int wait();

    std::vector<json> notifications;  // received while waiting for something else

private:
    pid_t pid_ = -1;
    int in_ = -1;   // the server's standard input
    int out_ = -1;  // its standard output
    std::string buffer_;
    int nextid_ = 1;
};

// The text with a list of the protocol's text edits applied.
std::string apply(const std::string& text, const json& edits);

// A request's position object.
json at(long long line, long long character);
json doc(const std::string& uri, long long line, long long character);

}  // namespace lsclient
