// The Unicorn engine behind the Machine interface: the oracle our CPU is
// compared with, and a second way to run a program (--cpu=unicorn). It
// behaves as a 386 in real mode where that differs from the 8086. The
// library is loaded when an engine is made, so the runner needs it only
// where it is asked for, and an installed toolchain does not depend on it.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <array>

#include "common/failure.h"
#include "dosrun/dosrun.h"

namespace dosrun {
namespace {

// Our register order against Unicorn's names.
constexpr std::array<int, 14> ucregs = {
    UC_X86_REG_AX, UC_X86_REG_CX, UC_X86_REG_DX, UC_X86_REG_BX, UC_X86_REG_SP,
    UC_X86_REG_BP, UC_X86_REG_SI, UC_X86_REG_DI, UC_X86_REG_ES, UC_X86_REG_CS,
    UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_IP, UC_X86_REG_FLAGS,
};

std::array<std::uint16_t*, 14> fields(Registers& r) {
    return {&r.ax, &r.cx, &r.dx, &r.bx, &r.sp, &r.bp, &r.si, &r.di,
            &r.es, &r.cs, &r.ss, &r.ds, &r.ip, &r.flags};
}

// The functions the engine calls, each once.
#define UNICORN_FUNCTIONS(F)                                                                              \
    F(uc_open) F(uc_close) F(uc_strerror) F(uc_mem_map) F(uc_mem_read) F(uc_mem_write) F(uc_reg_read)   \
        F(uc_reg_write) F(uc_hook_add) F(uc_emu_start) F(uc_emu_stop) F(uc_ctl)

// The library's functions, found by name when it is loaded. The members are
// named as the library names its functions, so the engine below calls them
// as the library's documentation shows.
class Library {
public:
    // Loaded for good (RTLD_NODELETE): what the library keeps in its own
    // variables stays reachable after the last engine is gone.
    explicit Library(const std::string& file)
        : handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        if (!handle_) throw common::Failure("dosrun: unicorn: cannot load " + file + " (install libunicorn2)\n");
#define FIND(name) find(name, #name);
        UNICORN_FUNCTIONS(FIND)
#undef FIND
    }
    ~Library() { dlclose(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

protected:
    [[noreturn]] void fault(const char* what, uc_err e) const {
        throw common::Failure(std::string("dosrun: unicorn: ") + what + ": " + uc_strerror(e) + "\n");
    }

#define MEMBER(name) decltype(&::name) name = nullptr;
    UNICORN_FUNCTIONS(MEMBER)
#undef MEMBER

private:
    template <typename F>
    void find(F& into, const char* name) {
        into = reinterpret_cast<F>(dlsym(handle_, name));
        if (!into) {
            dlclose(handle_);
            throw common::Failure(std::string("dosrun: unicorn: the library lacks ") + name + "\n");
        }
    }

    void* handle_;
};

class Unicorn final : public Machine, private Library {
public:
    explicit Unicorn(const std::string& library) : Library(library) { open(); }
    ~Unicorn() override {
        if (uc_) uc_close(uc_);
    }
    Unicorn(const Unicorn&) = delete;
    Unicorn& operator=(const Unicorn&) = delete;

    Registers registers() const override {
        Registers r;
        auto f = fields(r);
        for (std::size_t i = 0; i < ucregs.size(); ++i) {
            std::uint64_t v = 0;
            uc_reg_read(uc_, ucregs[i], &v);
            *f[i] = std::uint16_t(v);
        }
        return r;
    }
    void setregisters(const Registers& x) override {
        Registers r = x;
        auto f = fields(r);
        for (std::size_t i = 0; i < ucregs.size(); ++i) {
            std::uint64_t v = *f[i];
            uc_reg_write(uc_, ucregs[i], &v);
        }
    }
    void read(std::uint32_t addr, void* dst, std::size_t n) const override {
        if (uc_err e = uc_mem_read(uc_, addr, dst, n); e != UC_ERR_OK) fault("read", e);
    }
    void write(std::uint32_t addr, const void* src, std::size_t n) override {
        if (uc_err e = uc_mem_write(uc_, addr, src, n); e != UC_ERR_OK) fault("write", e);
        // Unicorn keeps running stale translations of code written from outside.
        uc_ctl_remove_cache(uc_, addr, addr + n);
    }
    std::uint8_t lastinterrupt() const override { return intno_; }
    // A new engine: the library's CPU has more state than our registers.
    void reset() override {
        uc_close(uc_);
        uc_ = nullptr;
        open();
        intno_ = 0;
    }

    Stop run(std::uint64_t& budget) override {
        if (budget == 0) return Stop::budget;
        Registers r = registers();
        stop_ = false;
        executed_ = 0;
        std::uint64_t begin = (std::uint64_t(r.cs) << 4) + r.ip;
        uc_err e = uc_emu_start(uc_, begin, memorysize + 1, 0, budget);
        budget -= std::min(budget, executed_);
        if (e == UC_ERR_INSN_INVALID) return Stop::invalid;
        if (e != UC_ERR_OK) fault("run", e);
        if (stop_) return why_;
        std::uint8_t last = 0;
        if (executed_ > 0) uc_mem_read(uc_, lastpc_, &last, 1);
        if (last == 0xF4) return Stop::halt;  // Unicorn ends a run at HLT
        return Stop::budget;
    }

private:
    uc_engine* uc_ = nullptr;
    std::uint64_t executed_ = 0;
    std::uint64_t lastpc_ = 0;  // linear address of the last instruction begun
    bool stop_ = false;
    Stop why_ = Stop::budget;
    std::uint8_t intno_ = 0;

    void open() {
        if (uc_err e = uc_open(UC_ARCH_X86, UC_MODE_16, &uc_); e != UC_ERR_OK) fault("open", e);
        if (uc_err e = uc_mem_map(uc_, 0, memorysize, UC_PROT_ALL); e != UC_ERR_OK) fault("map", e);
        uc_hook h;
        uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Unicorn::onintr), this, 1, 0);
        uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Unicorn::oncode), this, 1, 0);
        uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&Unicorn::onin), this, 1, 0, UC_X86_INS_IN);
        uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&Unicorn::onout), this, 1, 0, UC_X86_INS_OUT);
    }
    void halt(Stop why) {
        stop_ = true;
        why_ = why;
        uc_emu_stop(uc_);
    }
    static void onintr(uc_engine*, std::uint32_t intno, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        u->intno_ = std::uint8_t(intno);
        u->halt(Stop::interrupt);
    }
    static void oncode(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        ++u->executed_;
        u->lastpc_ = address;
    }
    static std::uint32_t onin(uc_engine*, std::uint32_t, int, void* self) {
        static_cast<Unicorn*>(self)->halt(Stop::port);
        return 0xFFFF;
    }
    static void onout(uc_engine*, std::uint32_t, int, std::uint32_t, void* self) {
        static_cast<Unicorn*>(self)->halt(Stop::port);
    }
};

}  // namespace

std::unique_ptr<Machine> makeunicorn(const std::string& library) { return std::make_unique<Unicorn>(library); }

}  // namespace dosrun
