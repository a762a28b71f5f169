/*
 * Answers an editor's messages about PL/0 programs. receive cuts the incoming bytes into messages,
 * and handle checks each one and passes it on either as a notification, which may change the open
 * documents, or as a request, whose return value is sent back as the result. Every change of a
 * text builds a new Document and publishes its diagnostics at once; the language requests only
 * read what is stored. Most of them turn a position into a token and that into the index of a
 * declaration, from which names, uses and kinds follow. Requests need "initialize" first and are
 * refused after "shutdown".
 */
#include "langserver/server.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

#include "common/toolmain.h"
#include "langserver/format.h"

namespace langserver {
namespace {

using namespace scanner;

// Error codes of the protocol.
constexpr int parseerror = -32700;
constexpr int invalidrequest = -32600;
constexpr int methodnotfound = -32601;
constexpr int invalidparams = -32602;
constexpr int internalerror = -32603;
constexpr int notinitialized = -32002;
// For requests that are well formed but that the document's state or the chosen name rules out.
constexpr int requestfailed = -32803;

// Deeper than any message of the protocol nests.
constexpr int maxdepth = 64;

// A request that cannot be answered as asked; becomes its error response.
struct RequestError {
    // This struct is no std::exception, so only the handler in handle that names it turns it into
    // a response.
    int code;
    std::string message;
};

// Returns a reference into the object given, so the message must outlive it. A missing member
// becomes an "invalid params" error that names it, which spares the callers their own checks.
const json& field(const json& object, const char* name) {
    if (!object.is_object()) throw RequestError{invalidparams, std::string("expected an object holding \"") + name + "\""};
    const auto it = object.find(name);
    if (it == object.end()) throw RequestError{invalidparams, std::string("missing \"") + name + "\""};
    return *it;
}

std::string text(const json& value, const char* name) {
    if (!value.is_string()) throw RequestError{invalidparams, std::string("\"") + name + "\" must be a string"};
    return value.get<std::string>();
}

// A position's number: negative ones count as 0, huge ones as the end.
long long number(const json& value, const char* name) {
    // The unsigned test has to come first, because is_number_integer holds for unsigned numbers
    // too. The cap of 2^62 keeps the cast to a signed type in range.
    if (value.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1ull << 62));
    if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bound lies below 2^63, so the cast is defined: 2.7 becomes 2, 5e18 becomes 2^62 and
        // -1.5 becomes 0.
        return d >= 0 && d < 4e18 ? static_cast<long long>(d) : (d > 0 ? (1ll << 62) : 0);
    }
    throw RequestError{invalidparams, std::string("\"") + name + "\" must be a number"};
}

// The string serves as the key in documents_ exactly as the editor wrote it; two spellings of one
// address are two documents.
std::string uri(const json& params) { return text(field(field(params, "textDocument"), "uri"), "uri"); }

std::size_t offset(const LineIndex& lines, const json& position) {
    return lines.offset(number(field(position, "line"), "line"), number(field(position, "character"), "character"));
}
std::size_t offset(const Document& doc, const json& position) { return offset(doc.lines(), position); }

json position(const Document& doc, std::size_t at) {
    const Position p = doc.lines().position(at);
    return {{"line", p.line}, {"character", p.character}};
}

// The end is exclusive: offset 4 and length 3 cover bytes 4 to 6 and end at the position of byte
// 7. A length of 0 marks a point.
json range(const Document& doc, std::size_t at, std::size_t length) {
    return {{"start", position(doc, at)}, {"end", position(doc, at + length)}};
}

json tokenrange(const Document& doc, int token) {
    const Place p = doc.place(token);
    return range(doc, p.offset, p.length);
}

// How the messages and the protocol call each kind of declaration.
struct KindNames {
    const char* name;    // in hovers, details and messages
    int symbolkind;      // the protocol's SymbolKind: Constant, Variable, Function
    int completionkind;  // its CompletionItemKind: Constant, Variable, Function
};
// The table entries are static, so the references stay valid. An unknown kind ends up as an
// internal error response when a request meets it.
const KindNames& kindnames(int kind) {
    static constexpr KindNames constant{"constant", 14, 21}, variable{"variable", 13, 6}, procedure{"procedure", 12, 3};
    switch (kind) {
    case parser::obj_const: return constant;
    case parser::obj_var: return variable;
    case parser::obj_proc: return procedure;
    }
    throw std::logic_error("a declaration of no kind");
}
const char* kindname(int kind) { return kindnames(kind).name; }

// Checks only the form of a name, in ASCII. "begin" passes as well, so rename asks classify about
// reserved words separately.
bool isname(std::string_view s) {
    if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Words that can begin a statement. "end" is missing because it fits only in some of these places;
// completion adds it there.
const std::vector<std::string_view> statementwords = {"begin", "call", "if", "while", "read", "write", "writeln"};

}  // namespace

// What is announced here and the methods that request answers have to agree, as an editor asks
// only for what is announced. The change kind 1 asks for the whole text with every change.
json capabilities() {
    return {
        {"positionEncoding", "utf-16"},
        {"textDocumentSync", {{"openClose", true}, {"change", 1}}},
        {"hoverProvider", true},
        {"definitionProvider", true},
        {"referencesProvider", true},
        {"documentHighlightProvider", true},
        {"documentSymbolProvider", true},
        {"completionProvider", json::object()},
        {"renameProvider", {{"prepareProvider", true}}},
        {"documentFormattingProvider", true},
    };
}

// ---------------------------------------------------------------- the conversation

void Server::receive(std::string_view bytes) {
    reader_.feed(bytes);
    std::string body, problem;
    for (;;) {
        // One chunk can complete several messages, so reading goes on until the reader wants more
        // bytes; a part of a message stays in the reader until the next call.
        const auto result = reader_.next(body, problem);
        if (result == MessageReader::Result::more) break;
        // The id of an unreadable message is unknown, so its error carries null. Reading goes on,
        // since the reader has already moved past it.
        if (result == MessageReader::Result::malformed) error(nullptr, parseerror, "unreadable message: " + problem);
        else handle(body);
        // Whatever the editor sent behind "exit" is not handled any more.
        if (exited_) break;
    }
}

void Server::send(const json& message) {
    // A text the editor sent that is not UTF-8 is answered with replacement
    // characters, never with a broken message.
    out_ << frame(message.dump(-1, ' ', false, json::error_handler_t::replace));
    // The editor waits for this answer; left in the stream's buffer, it might not arrive before
    // the next input.
    out_.flush();
}

void Server::error(const json& id, int code, const std::string& message) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void Server::handle(std::string_view body) {
    // No message of the protocol nests deeply; one that does is refused
    // before any of it is copied, which would take a frame of the stack for
    // each level.
    bool toodeep = false;
    // Returning false makes the parser discard what it is reading. The flag is needed besides,
    // because the result alone would look like a syntax error; that is why it is tested before
    // is_discarded.
    const json::parser_callback_t depth = [&](int level, json::parse_event_t, json&) {
        if (level > maxdepth) toodeep = true;
        return !toodeep;
    };
    // The last argument turns exceptions off: a syntax error gives a discarded value instead.
    const json message = json::parse(body, depth, false);
    if (toodeep) {
        error(nullptr, invalidrequest, "the message nests more than " + std::to_string(maxdepth) + " levels deep");
        return;
    }
    if (message.is_discarded()) {
        error(nullptr, parseerror, "the message is not JSON");
        return;
    }
    if (!message.is_object()) {
        error(nullptr, invalidrequest, "a message is a JSON object");
        return;
    }
    const auto method = message.find("method");
    const auto id = message.find("id");
    // An id of null or 1.5 does not count as one. Such a message is refused below rather than
    // taken for a notification, which would leave its sender without an answer.
    const bool hasid = id != message.end() && (id->is_number_integer() || id->is_string());
    if (method == message.end() || !method->is_string()) {
        // A response to a request of ours (we send none), or nonsense.
        if (id == message.end() || message.contains("result") || message.contains("error")) return;
        error(hasid ? *id : json(nullptr), invalidrequest, "a request names its method");
        return;
    }
    if (id != message.end() && !hasid) {
        error(nullptr, invalidrequest, "a request's id is a number or a string");
        return;
    }
    const std::string name = method->get<std::string>();
    // Stands in for absent params. Being null, it makes field report which member was expected,
    // and both branches below are constant objects, so params refers into the message without a
    // copy.
    static const json none;
    const json& params = message.contains("params") ? message["params"] : none;
    try {
        // A notification is never answered, not even when it fails, so each handler below sends
        // its error only if there is an id.
        if (!hasid) {
            notification(name, params);
            return;
        }
        if (!initialized_ && name != "initialize") throw RequestError{notinitialized, "the server is not initialized yet"};
        // Holds for "initialize" too: after "shutdown" no request is taken, and only the "exit"
        // notification still has an effect.
        if (shutdown_) throw RequestError{invalidrequest, "the server is shutting down"};
        // The result is complete before anything is sent, so a request that fails on the way gets
        // its error alone and not a result as well.
        json result = request(name, params);
        send({{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}});
    } catch (const RequestError& e) {
        if (hasid) error(*id, e.code, e.message);
    } catch (const json::exception& e) {
        // json::exception and std::bad_alloc both derive from std::exception, so their handlers
        // have to stand before the general one.
        if (hasid) error(*id, invalidparams, e.what());
    } catch (const std::bad_alloc&) {
        if (hasid) error(*id, internalerror, "out of memory");
    } catch (const std::exception& e) {
        if (hasid) error(*id, internalerror, e.what());
    }
}

void Server::notification(const std::string& method, const json& params) {
    // Comes before the state is checked, so that "exit" ends the conversation even if it was never
    // initialized.
    if (method == "exit") {
        exited_ = true;
        return;
    }
    if (!initialized_ || shutdown_) return;
    if (method == "textDocument/didOpen") open(params);
    else if (method == "textDocument/didChange") change(params);
    else if (method == "textDocument/didClose") close(params);
    // Every other notification ("initialized", "$/cancelRequest", saves,
    // settings) needs nothing from this server.
}

json Server::request(const std::string& method, const json& params) {
    if (method == "initialize") {
        // From here on requests and document notifications are accepted, without waiting for the
        // "initialized" notification.
        initialized_ = true;
        return {{"capabilities", capabilities()}, {"serverInfo", {{"name", "quarnls"}, {"version", QUARN_VERSION}}}};
    }
    if (method == "shutdown") {
        // Only sets the flag; the loop in main runs on until "exit" or the end of the input. The
        // null returned is still sent as a result, which the editor waits for.
        shutdown_ = true;
        return nullptr;
    }
    if (method == "textDocument/hover") return hover(params);
    if (method == "textDocument/definition") return definition(params);
    if (method == "textDocument/references") return references(params);
    if (method == "textDocument/documentHighlight") return highlight(params);
    if (method == "textDocument/documentSymbol") return symbols(params);
    if (method == "textDocument/completion") return completion(params);
    if (method == "textDocument/prepareRename") return preparerename(params);
    if (method == "textDocument/rename") return rename(params);
    if (method == "textDocument/formatting") return formatting(params);
    throw RequestError{methodnotfound, "no such method: " + method};
}

// ---------------------------------------------------------------- documents

void Server::open(const json& params) {
    const json& item = field(params, "textDocument");
    const std::string name = text(field(item, "uri"), "uri");
    // A document already open under this name is replaced, text and analysis together.
    documents_[name] = std::make_unique<Document>(text(field(item, "text"), "text"));
    publish(name, item.contains("version") ? item["version"] : json(nullptr));
}

void Server::change(const json& params) {
    const std::string name = uri(params);
    const json& changes = field(params, "contentChanges");
    if (!changes.is_array()) throw RequestError{invalidparams, "\"contentChanges\" must be an array"};
    auto found = documents_.find(name);
    // A change to a document that is not open starts from an empty text. The work is done on a
    // copy, so an error in a later change leaves the stored document as it was.
    std::string current = found == documents_.end() ? std::string() : found->second->text();
    for (const json& c : changes) {
        const std::string replacement = text(field(c, "text"), "text");
        if (!c.contains("range")) {
            // Without a range the change is the whole text, and whatever earlier changes in the
            // list produced is dropped.
            current = replacement;
            continue;
        }
        // A change of a part, though the server asks for whole texts.
        const LineIndex before(current);
        // Positions count in the text as the change before left it. The index views that text, so
        // both offsets must be known before it is replaced.
        const std::size_t from = offset(before, field(field(c, "range"), "start"));
        // An end before the start would make the length wrap around. With a start at 10 and an end
        // at 4, the replacement is inserted at 10 and nothing is removed.
        const std::size_t to = std::max(from, offset(before, field(field(c, "range"), "end")));
        current.replace(from, to - from, replacement);
    }
    // Frees the former Document, so no pointer from Server::document may be held across a change.
    documents_[name] = std::make_unique<Document>(std::move(current));
    const json& item = field(params, "textDocument");
    publish(name, item.contains("version") ? item["version"] : json(nullptr));
}

void Server::close(const json& params) {
    const std::string name = uri(params);
    documents_.erase(name);
    // The empty list makes the editor remove the diagnostics it still shows for this document.
    send({{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", {{"uri", name}, {"diagnostics", json::array()}}}});
}

void Server::publish(const std::string& name, const json& version) {
    // The document must already be stored under this name, as open and change see to; at throws
    // otherwise.
    const Document& doc = *documents_.at(name);
    json list = json::array();
    for (const Diagnostic& d : doc.diagnostics()) {
        json item = {{"range", range(doc, d.offset, d.length)}, {"severity", 1}, {"source", "quarnls"}, {"message", d.message}};
        if (d.code > 0) item["code"] = d.code;
        // The note points at a second place in the same document, given as a range of length 0.
        if (!d.note.empty())
            item["relatedInformation"] = json::array({{{"location", {{"uri", name}, {"range", range(doc, d.noteoffset, 0)}}}, {"message", d.note}}});
        list.push_back(std::move(item));
    }
    json p = {{"uri", name}, {"diagnostics", std::move(list)}};
    // Tells the editor which state of the text the diagnostics belong to. It is left out when the
    // editor gave no version, since null would be no number.
    if (version.is_number_integer()) p["version"] = version;
    send({{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", std::move(p)}});
}

// Null when the document is not open, which callers answer with an empty result or an error. The
// pointer holds only until the document is changed or closed.
const Document* Server::document(const json& params) const {
    const auto found = documents_.find(uri(params));
    return found == documents_.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------- names

namespace {

// The declaration named at the request's position, -1 when none.
int named(const Document& doc, const json& params, int* token = nullptr) {
    const int t = doc.tokenat(offset(doc, field(params, "position")));
    // Set even when no declaration is found, so callers look at the returned index before they use
    // the token.
    if (token) *token = t;
    return doc.declarationof(t);
}

json location(const std::string& name, const Document& doc, int token) {
    return {{"uri", name}, {"range", tokenrange(doc, token)}};
}

// The first line has to stand on its own, because completion cuts the text there: "constant max =
// 100" for a constant max with sizeval 100. The same field holds a procedure's frame size, so its
// meaning depends on the kind.
std::string describe(const Document& doc, int d) {
    const parser::Declaration& decl = doc.analysis().declarations[static_cast<std::size_t>(d)];
    std::string s = std::string(kindname(decl.kind)) + " " + decl.name;
    if (decl.kind == parser::obj_const) s += " = " + std::to_string(decl.sizeval);
    s += "\nblock " + doc.blockname(decl.block);
    if (decl.kind != parser::obj_const) s += ", level " + std::to_string(decl.level) + ", address " + std::to_string(decl.addr);
    if (decl.kind == parser::obj_proc) s += ", frame size " + std::to_string(decl.sizeval);
    return s;
}

}  // namespace

json Server::hover(const json& params) const {
    const Document* doc = document(params);
    if (!doc) return nullptr;
    int token = -1;
    const int d = named(*doc, params, &token);
    if (d < 0) return nullptr;
    // The range is that of the name under the cursor, not of its declaration.
    return {{"contents", {{"kind", "plaintext"}, {"value", describe(*doc, d)}}}, {"range", tokenrange(*doc, token)}};
}

json Server::definition(const json& params) const {
    const Document* doc = document(params);
    if (!doc) return nullptr;
    const int d = named(*doc, params);
    if (d < 0) return nullptr;
    return location(uri(params), *doc, doc->analysis().declarations[static_cast<std::size_t>(d)].token);
}

json Server::references(const json& params) const {
    json list = json::array();
    const Document* doc = document(params);
    if (!doc) return list;
    const int d = named(*doc, params);
    bool withdeclaration = true;
    // Without a context the declaration is included; with one that holds includeDeclaration, only
    // a true boolean includes it.
    if (params.contains("context") && params["context"].is_object() && params["context"].contains("includeDeclaration"))
        withdeclaration = params["context"]["includeDeclaration"].is_boolean() && params["context"]["includeDeclaration"].get<bool>();
    const std::string name = uri(params);
    const auto tokens = doc->occurrences(d);
    // The first occurrence is taken to be the declaration itself: of tokens 4, 9 and 15, a request
    // without the declaration gets 9 and 15.
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (i > 0 || withdeclaration) list.push_back(location(name, *doc, tokens[i]));
    return list;
}

json Server::highlight(const json& params) const {
    json list = json::array();
    const Document* doc = document(params);
    if (!doc) return list;
    const auto tokens = doc->occurrences(named(*doc, params));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const int kind = i == 0 ? 1 : doc->written(tokens[i]) ? 3 : 2;  // text, read, write
        list.push_back({{"range", tokenrange(*doc, tokens[i])}, {"kind", kind}});
    }
    return list;
}

json Server::symbols(const json& params) const {
    const Document* doc = document(params);
    if (!doc) return json::array();
    const parser::Analysis& a = doc->analysis();
    // Each block's own declarations, a procedure's with its block's inside.
    std::vector<std::vector<int>> declared(a.blocks.size());
    for (std::size_t d = 0; d < a.declarations.size(); ++d) declared[static_cast<std::size_t>(a.declarations[d].block)].push_back(static_cast<int>(d));
    // Turns the blocks' owner links around, so that the way from a procedure to the block with its
    // declarations needs no search.
    std::vector<int> blockof(a.declarations.size(), -1);  // the block a procedure owns
    for (std::size_t b = 0; b < a.blocks.size(); ++b)
        if (a.blocks[b].owner >= 0) blockof[static_cast<std::size_t>(a.blocks[b].owner)] = static_cast<int>(b);
    // A lambda cannot name itself, so it is handed itself as an argument. The depth limit bounds
    // both the recursion and the nesting of the answer, and a procedure without a block gets an
    // empty list.
    const auto list = [&](auto& self, int block, int depth) -> json {
        json out = json::array();
        if (block < 0 || depth > 200) return out;
        for (int d : declared[static_cast<std::size_t>(block)]) {
            const parser::Declaration& decl = a.declarations[static_cast<std::size_t>(d)];
            const json name = tokenrange(*doc, decl.token);
            json item = {{"name", decl.name},
                         {"detail", decl.kind == parser::obj_const ? "constant = " + std::to_string(decl.sizeval) : std::string(kindname(decl.kind))},
                         {"kind", kindnames(decl.kind).symbolkind}, {"range", name}, {"selectionRange", name}};
            if (decl.kind == parser::obj_proc) {
                const int n = doc->procedurenode(d);
                if (n >= 0) {
                    const parser::Node& node = a.nodes[static_cast<std::size_t>(n)];
                    const Place first = doc->place(node.first);
                    // A last token before the first means that the node has no usable end; the
                    // procedure then reaches to the end of the text.
                    const std::size_t end = node.last >= node.first ? doc->place(node.last).offset + doc->place(node.last).length : doc->text().size();
                    // Widens only the outer range to the whole procedure; selectionRange stays on
                    // the name, which the protocol wants to lie inside it.
                    item["range"] = range(*doc, first.offset, end - first.offset);
                }
                item["children"] = self(self, blockof[static_cast<std::size_t>(d)], depth + 1);
            }
            out.push_back(std::move(item));
        }
        return out;
    };
    return a.blocks.empty() ? json::array() : list(list, 0, 0);
}

// ---------------------------------------------------------------- completion

namespace {

// Whether token `t`, a "(" or ",", opens or goes on with the names of a
// read: read ( ident {, ident} ).
bool inreadlist(const Document& doc, int t) {
    while (t > 0 && (doc.code(t) == tk_comma || doc.code(t) == tk_ident)) --t;
    // In "read ( a ," the walk goes from the comma back over "a" to the "(", and the token before
    // that decides. The test for t > 0 comes first so that t - 1 is a token.
    return t > 0 && doc.code(t) == tk_lparen && doc.code(t - 1) == tk_read;
}

// Whether token `t` lies in the list after "const" or "var": no ";" ends
// such a list before its end, and every statement follows one.
bool indeclarationlist(const Document& doc, int t) {
    // In "var x, " the search reaches "var" and succeeds; in "var x; begin write(x," it stops at
    // "begin". A negative t finds nothing.
    for (; t >= 0; --t) {
        const int code = doc.code(t);
        if (code == tk_const || code == tk_var) return true;
        if (code == tk_semicolon || code == tk_begin || code == tk_procedure) return false;
    }
    return false;
}

}  // namespace

json Server::completion(const json& params) const {
    json items = json::array();
    const Document* doc = document(params);
    if (!doc) return items;
    const std::size_t at = offset(*doc, field(params, "position"));
    // A name being typed is the cursor's own; what comes before it decides.
    int t = doc->tokenafter(at);
    if (t > 0) {
        // A name or a reserved word the cursor is inside or right behind.
        const Place p = doc->place(t - 1);
        const std::string_view word = doc->spelling(t - 1);
        // For a word at offset 10 with length 3, cursors at 11 to 13 count as typing it; at 10 the
        // word still lies ahead. Operators and numbers do not begin with a lower-case letter, so
        // they stay the token before the cursor.
        if (at > p.offset && at <= p.offset + p.length && word.front() >= 'a' && word.front() <= 'z') --t;
    }
    const int before = t > 0 ? doc->code(t - 1) : tk_null;
    const parser::Analysis& a = doc->analysis();

    // The innermost block the cursor is in, and how far its parts have come.
    int block = -1;
    // The last block that holds the cursor wins, which relies on outer blocks being numbered
    // before those inside them.
    for (std::size_t b = 0; b < a.blocks.size(); ++b)
        if (doc->within(t, a.blocks[b].node)) block = static_cast<int>(b);
    bool statementbegun = false, hasvar = false, hasprocedure = false, hasconst = false;
    if (block >= 0) {
        for (std::size_t n = 0; n < a.nodes.size(); ++n) {
            const parser::Node& node = a.nodes[n];
            // Only the block's own parts that begin before the cursor count; parts of nested
            // blocks have another parent, and later ones say nothing about what may stand here.
            if (node.parent != a.blocks[static_cast<std::size_t>(block)].node || node.first >= t) continue;
            // A child that is none of the named kinds is the block's statement. It counts as begun
            // when it holds a token or when its last is negative.
            if (node.kind == parser::Construct::constpart) hasconst = true;
            else if (node.kind == parser::Construct::varpart) hasvar = true;
            else if (node.kind == parser::Construct::procedure) hasprocedure = true;
            else if (node.kind != parser::Construct::block) statementbegun = node.last >= node.first || node.last < 0;
        }
    }

    // The names the parser takes at the cursor: an assignment begins with
    // a variable, an expression takes constants and variables (a procedure
    // there is an error), "call" a procedure, "read" variables, and a name
    // after "const" or "var" or a comma of their lists is a new one.
    enum class Offer { nothing, variables, values, procedures };
    std::vector<std::string_view> keywords;
    // Constants and variables are the default, for all places inside an expression; the cases
    // below change it where another choice fits.
    Offer offer = Offer::values;
    switch (before) {
    case tk_null:  // the start of the text
        keywords = {"const", "var", "procedure"};
        keywords.insert(keywords.end(), statementwords.begin(), statementwords.end());
        offer = Offer::variables;
        break;
    case tk_semicolon:
        // The parts come in the order const, var, procedure, so a keyword drops out once its own
        // part or a later one is there: behind "var x;" only "procedure" and the statement words
        // are left.
        if (!statementbegun) {
            if (!hasvar && !hasprocedure && !hasconst) keywords.push_back("const");
            if (!hasvar && !hasprocedure) keywords.push_back("var");
            keywords.push_back("procedure");
        }
        keywords.insert(keywords.end(), statementwords.begin(), statementwords.end());
        if (statementbegun) keywords.push_back("end");
        offer = Offer::variables;
        break;
    case tk_begin:
        keywords = statementwords;
        keywords.push_back("end");
        offer = Offer::variables;
        break;
    case tk_then:
    case tk_do:
    case tk_else: keywords = statementwords; offer = Offer::variables; break;
    case tk_if:
    case tk_while: keywords = {"odd"}; break;
    case tk_ident:
    case tk_number:
    // The token alone does not tell which construct it closes, so every word that can follow one
    // is offered.
    case tk_rparen: keywords = {"then", "do", "else", "end"}; offer = Offer::nothing; break;
    case tk_end:
    case tk_writeln: keywords = {"end", "else"}; offer = Offer::nothing; break;
    case tk_call: offer = Offer::procedures; break;
    case tk_const:
    case tk_var:
    case tk_procedure:
    case tk_read:
    case tk_write:
    case tk_period:
    case tk_string: offer = Offer::nothing; break;
    case tk_lparen:
    case tk_comma:
        // The list of a read is tested first, because it takes only variables. A "(" or "," that
        // belongs to neither kind of list, as in a write, keeps the default.
        if (inreadlist(*doc, t - 1)) offer = Offer::variables;
        else if (indeclarationlist(*doc, t - 1)) offer = Offer::nothing;
        break;
    case tk_eql:
        if (indeclarationlist(*doc, t - 1)) offer = Offer::nothing;  // a constant's number
        break;
    default: break;  // inside an expression
    }
    if (offer != Offer::nothing) {
        for (int d : doc->visible(t)) {
            const parser::Declaration& decl = a.declarations[static_cast<std::size_t>(d)];
            const bool fits = offer == Offer::procedures ? decl.kind == parser::obj_proc
                              : offer == Offer::variables ? decl.kind == parser::obj_var
                                                          : decl.kind != parser::obj_proc;
            if (!fits) continue;
            const std::string description = describe(*doc, d);
            items.push_back({{"label", decl.name}, {"kind", kindnames(decl.kind).completionkind},
                             {"detail", description.substr(0, description.find('\n'))}});
        }
    }
    // Kind 14 is the protocol's Keyword. The words are not narrowed to what has been typed; that
    // is left to the editor.
    for (std::string_view k : keywords) items.push_back({{"label", k}, {"kind", 14}});
    return items;
}

// ---------------------------------------------------------------- rename

json Server::preparerename(const json& params) const {
    const Document* doc = document(params);
    if (!doc) return nullptr;
    int token = -1;
    const int d = named(*doc, params, &token);
    // Null tells the editor that nothing can be renamed here, before it asks for a new name.
    if (d < 0) return nullptr;
    return {{"range", tokenrange(*doc, token)}, {"placeholder", std::string(doc->spelling(token))}};
}

json Server::rename(const json& params) const {
    const Document* doc = document(params);
    if (!doc) throw RequestError{requestfailed, "the document is not open"};
    const std::string newname = text(field(params, "newName"), "newName");
    const int d = named(*doc, params);
    if (d < 0) throw RequestError{requestfailed, "no declared name here"};
    if (!doc->complete())
        throw RequestError{requestfailed, "the program has an error: its names are known only up to it, so renaming waits until it parses"};
    if (!isname(newname))
        throw RequestError{requestfailed, "'" + newname + "' is not a name: a name begins with a lower-case letter, then letters and digits"};
    if (classify(newname) != tk_ident) throw RequestError{requestfailed, "'" + newname + "' is a reserved word"};
    if (newname.size() > maxident)
        throw RequestError{requestfailed, "'" + newname + "' is longer than the " + std::to_string(maxident) + " characters names are told apart by"};
    const auto& decls = doc->analysis().declarations;
    const parser::Declaration& decl = decls[static_cast<std::size_t>(d)];
    const std::string name = uri(params);
    // The protocol counts lines from 0, people from 1.
    auto line = [&](int token) { return std::to_string(doc->lines().position(doc->place(token).offset).line + 1); };
    // Two checks keep every use bound to its declaration. Both rest on one rule: of two
    // declarations visible at a place, the one with the higher index is meant. Renaming to the
    // same name cannot change a binding and skips them.
    if (newname != decl.name) {
        for (std::size_t e = 0; e < decls.size(); ++e) {
            // Only other declarations that already bear the new name can clash with it.
            if (static_cast<int>(e) == d || decls[e].name != newname) continue;
            if (decls[e].block == decl.block)
                throw RequestError{requestfailed, "'" + newname + "' is already declared in block " + doc->blockname(decl.block) + ", line " + line(decls[e].token)};
            // The renamed name would hide this one where it is used.
            for (int use : doc->occurrences(static_cast<int>(e)))
                if (use != decls[e].token && static_cast<int>(e) < d && doc->sees(d, use))
                    throw RequestError{requestfailed, "'" + newname + "' on line " + line(use) + " would then name this " + kindname(decl.kind) + " instead of the " + kindname(decls[e].kind) + " declared on line " + line(decls[e].token)};
        }
        // Another name would hide the renamed one where it is used.
        for (int use : doc->occurrences(d)) {
            // Asks what the new name means at this use today. If an outer "y" is used in a
            // procedure that declares its own "x", renaming "y" to "x" would turn that use into
            // the inner "x", whose index is higher.
            const int other = doc->lookup(newname, use);
            if (use != decl.token && other >= 0 && other > d)
                throw RequestError{requestfailed, "on line " + line(use) + " '" + newname + "' would name the " + kindname(decls[static_cast<std::size_t>(other)].kind) + " declared on line " + line(decls[static_cast<std::size_t>(other)].token)};
        }
    }
    json edits = json::array();
    // All ranges refer to the text as it is now; the editor applies the edits together, so a
    // longer name does not shift the ranges behind it.
    for (int token : doc->occurrences(d)) edits.push_back({{"range", tokenrange(*doc, token)}, {"newText", newname}});
    return {{"changes", {{name, std::move(edits)}}}};
}

// ---------------------------------------------------------------- formatting

json Server::formatting(const json& params) const {
    const Document* doc = document(params);
    if (!doc) throw RequestError{requestfailed, "the document is not open"};
    const auto laidout = format(*doc);
    if (!laidout) {
        // format gives no reason for its refusal. A diagnostic explains it best, and the first one
        // is named; without any, the cause left is text behind the final ".".
        if (!doc->diagnostics().empty()) {
            const Diagnostic& first = doc->diagnostics().front();
            throw RequestError{requestfailed, "the program is laid out once it parses; line " +
                                                  std::to_string(doc->lines().position(first.offset).line + 1) + ": " + first.message};
        }
        throw RequestError{requestfailed, "the program has text after its final '.'"};
    }
    json edits = json::array();
    // One edit replaces the whole text. A program already laid out gets an empty list, so the
    // editor has nothing to change.
    if (*laidout != doc->text()) edits.push_back({{"range", range(*doc, 0, doc->text().size())}, {"newText", *laidout}});
    return edits;
}

}  // namespace langserver
