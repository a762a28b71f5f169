// The translator's run state, shared by its parts only: the program frame and
// analysis (program.cpp), string data (strings.cpp), instruction texts
// (instructions.cpp) and the fixed frame and runtime text (runtime.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace translator {

// One loaded instruction with the translator's own two fields.
struct Entry {
    std::int32_t op = 0;
    std::int32_t lev = 0;
    std::int32_t arg = 0;
    bool jumptarget = false;   // some jump leads here (the design's labflag)
    std::string mnemo;         // the mnemonic as read, for comment lines
};

// A line of fixed text: its indentation flag for writeline and the exact
// text. Instruction texts may hold fill-ins (see Generator::emit).
struct Line {
    int indent;        // 1: eight blanks in front; 0: none
    const char* text;  // exact, trailing blanks included
};

// What a fill-in of an instruction text stands for, beyond the state.
struct Fills {
    std::int32_t lev = 0;   // %l
    std::int32_t arg = 0;   // %a decimal, %A three digits
    std::string first;      // %T  first local label
    std::string second;     // %E  second local label
    std::string piece;      // %S  a string constant's name, and +offset past its start
    std::string_view jump;  // %J  relational jump mnemonic
};

// The runtime routines the instruction texts call, each as often as a text
// names it.
std::vector<std::string_view> routinescalled();

class Generator {
public:
    Generator(bool comment, bool os2, std::string& asmcode)
        : comment(comment), os2(os2), asmcode(asmcode) {}

    void translate(std::string_view codetext);

    // --- state (the design's names in parentheses where they differ)
    std::vector<Entry> code;
    int last = -1;     // index of the last instruction loaded
    bool comment;      // a comment line before each instruction's text
    bool os2;          // OS/2 1.x target, else MS-DOS
    int strings = 0;   // number of the last string constant named (strno)
    int label = 0;     // number of the last local label, never reset
    std::string procname;  // "pr%03d" of the block opened last (currproc)
    int procvariables = 0; // its variable count (currdata)
    int largestframe = 0;  // cells of the largest frame of any block
    int deepest = 0;       // most cells any block fills above its variables
    std::string& asmcode;  // the assembler file's text as written so far

    // --- program and analysis (program.cpp)
    void readcode(std::string_view codetext);
    void checkcode();
    void checkframes(const std::vector<int>& block);
    void checkstack(const std::vector<int>& block);
    void marktargets();
    void writeline(int indent, std::string_view text);  // one line, indented when indent is 1 (ga)
    std::string newlabel();                             // a new local label "m%03d" (gl)
    void commentline(int pc);                           // the comment line of instruction pc
    void labelline(int pc);                             // the label line "l%03d:" of jump target pc
    void stringconstants();                             // the data of every string constant
    void pass();                                        // the text of every instruction in turn

    // --- string constants (strings.cpp)
    std::string stringtext(int pc) const;  // the bytes of the PRS at pc
    void stringdata(const std::string& name, const std::string& text);
    static std::vector<int> stringcalls(const std::string& text);
    static std::string stringname(int number);  // "str%02d"

    // --- instruction texts (instructions.cpp)
    void emit(const Line& line, const Fills& f);  // one line of a text, its fill-ins replaced
    void instruction(int pc);                     // the text of the instruction at pc

    // --- frame and runtime text (runtime.cpp)
    void head();       // model, stack, data and the runtime's variables (prolog1)
    void codestart();  // the start of the code and the outermost frame (prolog2)
    void runtime();    // the runtime routines and the end (epilog)
};

}  // namespace translator
