// The program frame of quarnsyn: files opened in order, the listing header
// copied, the parse, the code file written only after a complete parse, the
// listing deleted. Also the token input and the listing copy (through the
// readers of scanner/tokenfile.h) and the error report.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string_view>

#include "common/basename.h"
#include "common/failure.h"
#include "common/outfile.h"
#include "common/textfile.h"
#include "common/text.h"
#include "parser/parser.h"
#include "parser/state.h"

namespace parser {
namespace internal {
namespace {

using common::Failure;

struct ErrorText {
    int number;             // the error number
    std::string_view text;  // its message
};
constexpr std::array<ErrorText, 51> errtxt = {{
#define ERR(number, name, text) {number, text},
#include "parser/errors.def"
#undef ERR
}};
static_assert([] {
    for (std::size_t i = 0; i < errtxt.size(); ++i)
        if (errtxt[i].number != static_cast<int>(i)) return false;
    return true;
}(), "errors.def must list the numbers 0 to 50 in order");

}  // namespace

Parser::Parser(std::string_view tokentext, std::string_view listingtext, Analysis* found)
    : token(tokentext), listing(listingtext), source(listingtext), analysis(found) {
    code.reserve(codesize);
    linestarts.push_back(0);
    for (std::size_t i = 0; i < source.size(); ++i)
        if (source[i] == '\n' && i + 1 < source.size()) linestarts.push_back(i + 1);
}

// ---------------------------------------------------------------- token input

void Parser::getsym() {
    bool aftermark = false;
    for (;;) {
        std::int32_t code = 0;
        if (!token.number(code)) {
            errortoken = tokens;
            throw Failure("Error reading token file\n");
        }
        sym = code;
        if (sym != scanner::tk_eol) break;
        nextline();
        ++marks;
        aftermark = true;
    }
    ++tokens;
    if (sym == scanner::tk_ident) token.word(id, identlength);
    else if (sym == scanner::tk_number) token.number(num);
    else if (sym == scanner::tk_string) token.string(str);
    tokenread(aftermark);
}

// ---------------------------------------------------------------- listing copy

// One piece of the next listing line: up to its line feed, at most
// linepiece characters.
void Parser::nextline() {
    if (!listing.piece(errlist, linepiece)) {
        errortoken = tokens;
        throw Failure("Cannot read from listing file\n");
    }
}

void Parser::match(int expected, int errnum) {
    if (sym != expected) error(errnum);
    getsym();
}

// ---------------------------------------------------------------- errors

void Parser::error(int errnum) {
    std::string line = "Error " + std::to_string(errnum) + ": ";
    line += errtxt[static_cast<std::size_t>(errnum)].text;
    line += '\n';
    report(line);
}

// The error line follows the listing text copied so far as it stands: beneath
// the listing's last line, which has no line end, it continues that line, as
// stored error listings show it.
void Parser::report(const std::string& line) {
    errortoken = current();
    errlist += line;
    throw Failure(line);
}

// Not one of the numbered errors: the language sets no bound here, the
// parser's own stack does.
void Parser::toodeep() {
    const std::string line = "Error: statements or expressions nested more than " +
                             std::to_string(maxnesting) + " deep !\n";
    report(line);
}

Nesting::Nesting(Parser& p) : p_(p) {
    if (++p_.nesting > maxnesting) p_.toodeep();
}

void Parser::run() {
    for (int i = 0; i < scanner::tokenfile::leadlines; ++i) nextline();
    getsym();
    program();
}

}  // namespace internal

// ---------------------------------------------------------------- the run

namespace {

using common::Failure;

// An output file opened at its step of the run and written whole at its
// end; a failed write is reported, never passed over.
class OutFile {
public:
    OutFile(const std::string& name, const char* what) : file_(name), what_(what) {
        if (!file_.opened()) throw Failure(std::string("Cannot open ") + what + " file " + common::printable(name) + "\n");
    }
    // A run that ends before writing leaves the file as far as it got: empty.
    ~OutFile() {
        if (!finished_) file_.commit({});
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    // Writes `text`; false when any of it did not reach the file.
    bool finish(std::string_view text) {
        finished_ = true;
        return file_.commit(text);
    }
    Failure writefailure() const { return Failure("Cannot write " + what_ + " file " + common::printable(file_.path()) + "\n"); }

private:
    common::OutputFile file_;
    std::string what_;
    bool finished_ = false;
};

}  // namespace

Parsed parsetext(std::string_view tokens, std::string_view listing, Analysis* analysis) {
    Parsed result;
    internal::Parser p(tokens, listing, analysis);
    try {
        p.run();
        result.code = p.writecode();
        result.codelisting = p.writelisting();
    } catch (const Failure& f) {
        result.failure = f.message;
        result.errortoken = p.errortoken;
    }
    result.errlist = std::move(p.errlist);
    result.stlist = std::move(p.stlist);
    return result;
}

int quarnsyn(const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() < 2)
        throw Failure("Usage: " + (args.empty() ? std::string("quarnsyn") : common::printable(args[0])) + " source\n");
    const std::string base = common::stagebase(args[1]);
    const std::string tokenname = base + ".tok";
    const std::string listingname = base + ".lst";
    const std::string errname = base + ".err";
    const std::string stbname = base + ".stb";
    const std::string codename = base + ".cod";
    const std::string pclname = base + ".pcl";
    const bool codelisting = std::find(args.begin() + 2, args.end(), "-l") != args.end();
    out << "PL/0-Compiler: Parser\n";
    out.flush();

    const auto tokens = common::readfile(tokenname);
    if (!tokens) throw Failure("Cannot open token file " + common::printable(tokenname) + "\n");
    const auto listing = common::readfile(listingname);
    if (!listing) throw Failure("Cannot open listing file " + common::printable(listingname) + "\n");
    OutFile errlist(errname, "error listing");
    OutFile stlist(stbname, "symbol table listing");

    internal::Parser p(*tokens, *listing);
    try {
        p.run();
    } catch (const Failure&) {
        // The outputs stay as far as they were written; the first failure is
        // the one reported.
        errlist.finish(p.errlist);
        stlist.finish(p.stlist);
        throw;
    }

    // The code file comes only after a complete parse; whatever happens to
    // it, the two listings are still written whole.
    std::optional<Failure> failure;
    try {
        OutFile intcode(codename, "intermediate code");
        if (!intcode.finish(p.writecode())) {
            std::remove(codename.c_str());  // no half code file for the next stage
            failure = intcode.writefailure();
        } else if (codelisting) {
            OutFile pcl(pclname, "code listing");
            if (!pcl.finish(p.writelisting())) {
                std::remove(pclname.c_str());  // a cut listing would name wrong lines
                failure = pcl.writefailure();
            }
        }
    } catch (const Failure& f) {
        failure = f;
    }
    const bool errok = errlist.finish(p.errlist);
    const bool stok = stlist.finish(p.stlist);
    if (failure) throw *failure;
    if (!errok) throw errlist.writefailure();
    if (!stok) throw stlist.writefailure();
    std::remove(listingname.c_str());
    return 0;
}

}  // namespace parser
