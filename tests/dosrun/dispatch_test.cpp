// The interpreter core's two opcode maps agree: the 256-entry table of
// handler labels the dispatch jumps through, and the switch's case labels
// that name each handler's opcodes (unreachable, but what a reader and the
// compiler's checks go by). Read from the source, so a handler moved in one
// and not the other shows here rather than as a wrong instruction.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/support/process.h"

namespace {

TEST(CoreDispatch, TableAndCaseLabelsAgree) {
    const std::string src = testsupport::slurp(std::string(QUARN_SOURCE_DIR) + "/dosrun/cpu.cpp");
    const std::size_t tablestart = src.find("dispatch[256] = {");
    ASSERT_NE(tablestart, std::string::npos);
    const std::size_t tableend = src.find("};", tablestart);
    const std::string table = src.substr(tablestart, tableend - tablestart);
    std::vector<std::string> labels;
    const std::regex entry("&&(op_[A-Za-z0-9_]+)");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it)
        labels.push_back((*it)[1]);
    ASSERT_EQ(labels.size(), 256u);

    // The switch: runs of "case 0xNN:" each ended by the handler's label
    // (the inner switches' cases are followed by statements instead).
    const std::size_t switchstart = src.find("switch (op) {", tableend);
    ASSERT_NE(switchstart, std::string::npos);
    const std::size_t switchend = src.find("op_invalid:", switchstart);
    ASSERT_NE(switchend, std::string::npos);
    const std::string body = src.substr(switchstart, switchend - switchstart);
    const std::regex run("((?:case 0x[0-9A-Fa-f]{2}:\\s*)+)(op_[A-Za-z0-9_]+):");
    const std::regex one("case 0x([0-9A-Fa-f]{2}):");
    std::map<int, std::string> cases;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), run); it != std::sregex_iterator(); ++it) {
        const std::string ops = (*it)[1], label = (*it)[2];
        for (auto c = std::sregex_iterator(ops.begin(), ops.end(), one); c != std::sregex_iterator(); ++c) {
            const int op = std::stoi((*c)[1], nullptr, 16);
            EXPECT_FALSE(cases.count(op)) << "opcode " << op << " has two cases";
            cases[op] = label;
        }
    }

    const std::set<std::string> nocase = {"op_prefix", "op_prefix_seg", "op_prefix_rep", "op_invalid"};
    for (int op = 0; op < 256; ++op) {
        const std::string& l = labels[std::size_t(op)];
        if (nocase.count(l)) {
            EXPECT_FALSE(cases.count(op)) << "opcode " << op << ": the table says " << l << ", yet it has a case";
        } else {
            ASSERT_TRUE(cases.count(op)) << "opcode " << op << ": the table's " << l << " has no case for it";
            EXPECT_EQ(cases[op], l) << "opcode " << op;
        }
    }
}

}  // namespace
