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
    bool labflag = false;      // some JPU or JPC jumps here
    std::string mnemo;         // the mnemonic as read, for comment lines
};

// A line of fixed text: its indentation flag for ga and the exact text.
// Instruction texts may hold fill-ins (see Generator::fill).
struct Line {
    int indent;        // 1: eight blanks in front; 0: none
    const char* text;  // exact, trailing blanks included
};

// What a fill-in of an instruction text stands for.
struct Fills {
    std::int32_t lev = 0;   // %l
    std::int32_t arg = 0;   // %a decimal, %A three digits, %D twice the value
    std::string proc;       // %P  currproc
    std::string first;      // %T  first local label
    std::string second;     // %E  second local label
    std::string_view jump;  // %J  relational jump mnemonic
};

class Generator {
public:
    Generator(bool comment, bool os2, std::string& asmcode)
        : comment(comment), os2(os2), asmcode(asmcode) {}

    void translate(std::string_view codetext);

    // --- state, named as the design names it
    std::vector<Entry> code;
    int last = -1;     // index of the last instruction loaded
    bool comment;      // a comment line before each instruction's text
    bool os2;          // OS/2 1.x target, else MS-DOS
    int strno = 0;     // number of the last string constant named
    int label = 0;     // number of the last local label, never reset
    std::string currproc;  // "pr%03d" of the block opened last
    int currdata = 0;      // its variable count
    int largestframe = 0;  // cells of the largest frame of any block
    int deepest = 0;       // most cells any block fills above its variables
    std::string& asmcode;  // the assembler file's text as written so far

    // --- program and analysis (program.cpp)
    void readcode(std::string_view codetext);
    void checkcode();
    void checkframes(const std::vector<int>& block);
    void checkstack(const std::vector<int>& block);
    void checklabels();
    void ga(int indent, std::string_view text);  // appends one line, indented when indent is 1
    std::string gl();                            // a new local label "m%03d"
    void gencomm(int pc);                        // the comment line of instruction pc
    void genlab(int pc);                         // the label line "l%03d:" of jump target pc
    void genstrings();                           // the data of every string constant
    void pass();                                 // the text of every instruction in turn

    // --- string constants (strings.cpp)
    std::string stringtext(int pc) const;  // the bytes of the PRS at pc
    void stringdata(const std::string& name, const std::string& text);
    static std::vector<int> stringcalls(const std::string& text);
    static std::string stringname(int number);  // "str%02d"

    // --- instruction texts (instructions.cpp): g_<mnemonic> writes the
    // text of one instruction, as the design names them
    void emit(const Line& line, const Fills& f);  // one line of a text, its fill-ins replaced
    void g_addsub(int which);
    void g_mpy();
    void g_dvd();
    void g_neg();
    void g_odd();
    void g_rel(int op);
    void g_lit(int arg);
    void g_ret();
    void g_cal(int lev, int arg);
    void g_lod(int lev, int arg);
    void g_sto(int lev, int arg);
    void g_int(int arg, int pc);
    void g_jpu(int arg);
    void g_jpc(int arg);
    void g_inp();
    void g_prn();
    void g_prs(int arg, int& pc);
    void g_prl();

    // --- frame and runtime text (runtime.cpp)
    void prolog1();  // the head: model, stack, data and the runtime's variables
    void prolog2();  // the start of the code and the outermost frame
    void epilog();   // the runtime routines and the end
};

}  // namespace translator
