// The language server's one state object: the open documents and where the
// conversation with the editor stands. It takes the editor's bytes, answers
// each message and never gives up on one: a message it cannot read gets an
// error response and the server goes on with the next.
#pragma once
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "langserver/document.h"
#include "langserver/protocol.h"

namespace langserver {

using json = nlohmann::json;

class Server {
public:
    explicit Server(std::ostream& out) : out_(out) {}

    // Bytes as the editor sent them, in any pieces.
    void receive(std::string_view bytes);
    // One message's body.
    void handle(std::string_view body);

    bool finished() const { return exited_; }
    // The exit status the protocol asks for: 0 after "shutdown", else 1.
    int status() const { return shutdown_ ? 0 : 1; }

private:
    std::ostream& out_;
    MessageReader reader_;
    std::map<std::string, std::unique_ptr<Document>> documents_;
    bool initialized_ = false;
    bool shutdown_ = false;
    bool exited_ = false;

    void send(const json& message);
    void error(const json& id, int code, const std::string& message);
    void notification(const std::string& method, const json& params);
    json request(const std::string& method, const json& params);

    void open(const json& params);
    void change(const json& params);
    void close(const json& params);
    void publish(const std::string& uri, const json& version);

    const Document* document(const json& params) const;
    json hover(const json& params) const;
    json definition(const json& params) const;
    json references(const json& params) const;
    json highlight(const json& params) const;
    json symbols(const json& params) const;
    json completion(const json& params) const;
    json preparerename(const json& params) const;
    json rename(const json& params) const;
    json formatting(const json& params) const;
};

// The capabilities the server announces in its answer to "initialize".
json capabilities();

}  // namespace langserver
