// debugpage NAME: the page's debugger, the terminal's core in the worker.
// The page keeps a session as the list of its commands, NAME.dbg, one a
// line; each step of the page runs them all again from the start on
// NAME.cod with NAME.pcl and the input box as standard input. The run is
// the same every time, so the last command's stop is the session's. The
// program's output goes to standard output, the answer of the last command
// to standard error, and the state at that stop, as JSON, to NAME.state:
//   {"state", "at", "line", "executed", "failure", "answer",
//    "frames": [{"name", "base", "line", "static", "dynamic", "return",
//                "cells": [{"cell", "value", "role", "name"}]}],
//    "expression": [{"cell", "value"}], "breakpoints": [{"number", "index", "line"}]}
// frames innermost first; a frame's cells are its links and variables.
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include "common/text.h"
#include "common/textfile.h"
#include "interpreter/debugger.h"
#include "pcode/pcode.h"

namespace {

std::string jsonstring(std::string_view s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) out += common::format("\\u%04x", c);
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

const char* statename(interpreter::Debugger::State s) {
    switch (s) {
    case interpreter::Debugger::State::ready: return "ready";
    case interpreter::Debugger::State::stopped: return "stopped";
    case interpreter::Debugger::State::ended: return "ended";
    case interpreter::Debugger::State::failed: return "failed";
    }
    return "";
}

std::string statejson(const interpreter::Debugger& d, const std::string& answer) {
    const interpreter::Machine& m = d.machine();
    auto cell = [&](std::int32_t i) { return i >= 0 && i < interpreter::stacksize ? m.stack[static_cast<std::size_t>(i)] : 0; };
    std::string j = "{";
    j += "\"state\": " + jsonstring(statename(d.state()));
    j += common::format(", \"at\": %d, \"line\": %d", static_cast<int>(d.at()), d.line(d.at()));
    j += ", \"executed\": " + std::to_string(d.executed());
    j += ", \"failure\": " + jsonstring(d.failure());
    j += ", \"answer\": " + jsonstring(answer);
    j += ", \"frames\": [";
    const auto frames = d.frames();
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const auto& f = frames[k];
        const int line = d.line(f.at);
        j += k ? ", {" : "{";
        j += "\"name\": " + jsonstring(d.blockname(f.block, f.entry));
        j += common::format(", \"base\": %d, \"line\": %d, \"static\": %d, \"dynamic\": %d, \"return\": %d",
                            static_cast<int>(f.base), line, static_cast<int>(cell(f.base + pcode::staticlink)),
                            static_cast<int>(cell(f.base + pcode::dynamiclink)),
                            static_cast<int>(cell(f.base + pcode::returnlink)));
        // The links, then the variables by name as the listing gives them.
        j += ", \"cells\": [";
        const char* roles[] = {"static link", "dynamic link", "return address"};
        for (int i = 0; i < pcode::linkcells; ++i)
            j += common::format("%s{\"cell\": %d, \"value\": %d, \"role\": %s, \"name\": \"\"}", i ? ", " : "",
                                static_cast<int>(f.base + i), static_cast<int>(cell(f.base + i)), jsonstring(roles[i]).c_str());
        if (f.block >= 0)
            for (const auto& n : d.info().blocks[static_cast<std::size_t>(f.block)].names) {
                if (n.kind != 2) continue;
                j += common::format(", {\"cell\": %d, \"value\": %d, \"role\": \"variable\", \"name\": %s}",
                                    static_cast<int>(f.base + n.value), static_cast<int>(cell(f.base + n.value)),
                                    jsonstring(n.name).c_str());
            }
        j += "]}";
    }
    j += "], \"expression\": [";
    if (!frames.empty()) {
        const auto& f = frames[0];
        std::int32_t vars = 0;
        if (f.entry >= 0 && f.entry < interpreter::codesize && m.code[static_cast<std::size_t>(f.entry)].op == pcode::INT)
            vars = m.code[static_cast<std::size_t>(f.entry)].arg;
        bool first = true;
        for (std::int32_t c = f.base + pcode::linkcells + vars; c <= m.sptr && c < interpreter::stacksize; ++c) {
            j += common::format("%s{\"cell\": %d, \"value\": %d}", first ? "" : ", ", static_cast<int>(c), static_cast<int>(cell(c)));
            first = false;
        }
    }
    j += "], \"breakpoints\": [";
    const auto bps = d.breakpoints();
    for (std::size_t i = 0; i < bps.size(); ++i)
        j += common::format("%s{\"number\": %d, \"index\": %d, \"line\": %d}", i ? ", " : "", bps[i].first,
                            static_cast<int>(bps[i].second), d.line(bps[i].second));
    return j + "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "Usage: debugpage NAME\n";
        return 1;
    }
    const std::string base = argv[1];
    const auto code = common::readfile(base + ".cod");
    if (!code) {
        std::cerr << "Cannot open intermed. code file " << base << ".cod\n";
        return 1;
    }
    try {
        const auto loaded = pcode::readcode(*code, pcode::interpcapacity);
        interpreter::Io io;
        io.write = [](std::string_view bytes) { std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); };
        io.read = [](char* buf, std::size_t n) -> std::size_t {
            const ssize_t got = ::read(0, buf, n);
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        };
        interpreter::Watch watch;
        if (argc > 3 && std::string(argv[2]) == "-n") {
            const auto steps = common::decimal(argv[3]);
            if (!steps) throw common::Failure("Option -n needs a number of steps\n");
            watch.steps = *steps;
        }
        interpreter::Debugger d(loaded.code,
                                interpreter::debuginfo(common::readfile(base + ".pcl").value_or(""), loaded.code),
                                std::move(io), watch);
        const std::string commands = common::readfile(base + ".dbg").value_or("");
        std::string answer;
        std::size_t from = 0;
        while (from < commands.size() && !d.quit()) {
            const std::size_t end = std::min(commands.find('\n', from), commands.size());
            answer = d.execute(std::string_view(commands).substr(from, end - from));
            from = end + 1;
        }
        std::cout.flush();
        std::cerr << answer;
        std::ofstream(base + ".state") << statejson(d, answer);
    } catch (const common::Failure& f) {
        std::cerr << f.message;
        return 1;
    }
    return 0;
}
